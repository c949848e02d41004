#pragma once

#include "platform/host/HostDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kyv::platform {

// The read end of an anonymous pipe from a started program (the handle
// CreatePipe gives; PeekNamedPipe tells whether data waits). It owns the
// descriptor ProcessLauncher hands out and closes it when destroyed.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(int descriptor) : m_fd(descriptor) {}

    bool valid() const { return m_fd.valid(); }

    // Reads return at once from now on: an empty pipe gives
    // resource_unavailable_try_again instead of waiting.
    // False when the pipe cannot be switched (it is no open pipe).
    bool setNonBlocking();

    enum class Wait { Ready, Timeout, Failed };
    // Waits at most timeoutMs for data or the end of the pipe.
    Wait waitReadable(int timeoutMs) const;

    // Waits for the first of several pipes (invalid ones are left out);
    // ready[i] tells which have data or their end.
    static Wait waitAny(PipeReader* const pipes[], bool ready[], std::size_t count, int timeoutMs);

    // The count of bytes read, 0 at the end of the pipe, -1 and the reason
    // on failure.
    int64_t read(void* buffer, std::size_t size, std::error_code& error);

    void close() { m_fd.reset(); }

private:
    HostDescriptor m_fd;
};

} // namespace kyv::platform

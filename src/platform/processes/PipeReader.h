#pragma once

#include "platform/host/HostDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kyv::platform {

class Process;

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

    enum class Wait { Ready,
                      Timeout,
                      Failed,
                      WriterEnded };
    // Waits at most timeoutMs (negative: no limit) for data or the end of the pipe.
    Wait waitReadable(int timeoutMs) const;
    // As waitReadable, but also ends, with WriterEnded, once the process
    // that writes the pipe has ended (its output may still be waiting); a
    // process whose end cannot be watched is looked at every 100 ms. An
    // invalid process counts as ended.
    Wait waitReadable(int timeoutMs, const Process& writer) const;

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

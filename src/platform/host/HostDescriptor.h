#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kyv::platform {

// The host's descriptor behind a file, pipe or lock handle of the platform
// layer: one owner, closed when it goes. Never leaves the platform layer.
class HostDescriptor {
public:
    HostDescriptor() = default;
    explicit HostDescriptor(int fd) : m_fd(fd) {}
    ~HostDescriptor() { reset(); }
    HostDescriptor(HostDescriptor&& other) noexcept;
    HostDescriptor& operator=(HostDescriptor&& other) noexcept;
    HostDescriptor(const HostDescriptor&) = delete;
    HostDescriptor& operator=(const HostDescriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    // Up to size bytes (an interrupted read is retried): the count, 0 at the
    // end, -1 and the reason on failure.
    int64_t read(void* buffer, std::size_t size, std::error_code& error) const;

    // Closes the descriptor; false when closing reported a failure (errno says why).
    bool reset();

private:
    int m_fd = -1;
};

} // namespace kyv::platform

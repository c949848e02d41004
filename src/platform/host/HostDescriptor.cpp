/*
 * Owns one POSIX descriptor, with -1 meaning none. Moves hand it over and leave the source at -1,
 * so one owner closes it.
 */
#include "platform/host/HostDescriptor.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kyv::platform {

HostDescriptor::HostDescriptor(HostDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

HostDescriptor& HostDescriptor::operator=(HostDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int64_t HostDescriptor::read(void* buffer, std::size_t size, std::error_code& error) const
{
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        // On success error is left as it was, so callers judge by the returned count.
        if (got < 0)
            error = std::error_code(errno, std::generic_category());
        return got;
    }
}

bool HostDescriptor::reset()
{
    if (m_fd < 0)
        return true;
    // The member becomes -1 even when close fails, so no later reset closes a reused number.
    return ::close(std::exchange(m_fd, -1)) == 0;
}

} // namespace kyv::platform

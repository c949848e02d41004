#include "platform/processes/ProcessEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kyv::platform {

ProcessEvent::ProcessEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { }

void ProcessEvent::set() const
{
    if (!m_fd.valid())
        return;
    const uint64_t one = 1;
    // A counter at its largest already reads as set; the write then fails
    // harmlessly.
    [[maybe_unused]] const ssize_t written = ::write(m_fd.get(), &one, sizeof one);
}

void ProcessEvent::reset() const
{
    if (!m_fd.valid())
        return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_fd.get(), &count, sizeof count);
}

bool ProcessEvent::isSet() const
{
    if (!m_fd.valid())
        return false;
    pollfd fd{m_fd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

} // namespace kyv::platform

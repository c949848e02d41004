#include "platform/processes/ManualResetEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kyv::platform {

ManualResetEvent::ManualResetEvent() : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { }

ManualResetEvent::~ManualResetEvent()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void ManualResetEvent::set()
{
    if (m_set.exchange(true, std::memory_order_acq_rel))
        return;
    // Never read back, so the descriptor stays readable for every later wait.
    if (m_descriptor >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_descriptor, &one, sizeof one);
    }
}

} // namespace kyv::platform

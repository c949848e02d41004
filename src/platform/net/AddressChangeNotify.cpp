#include "platform/net/AddressChangeNotify.h"

#include "platform/host/Win32Error.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kyv::platform {

namespace {

// Writers in other processes reach the waiter only through the host state,
// so the wait reads the counter at this pace.
constexpr auto kPoll = std::chrono::milliseconds(20);

bool takeFault(const char* name)
{
    bool armed = false;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { armed = NetState::takeFault(tx, name); });
    return armed;
}

} // namespace

bool AddressChangeNotify::createEvent()
{
    if (takeFault(kFaultEvent))
        return false;
    m_event = true;
    return true;
}

uint32_t AddressChangeNotify::notifyAddrChange()
{
    if (!m_event)
        return Win32Error::kInvalidHandle;
    if (takeFault(kFaultRegister))
        return Win32Error::kNotSupported;
    m_registeredAt = NetState::addressChangeCounter();
    return Win32Error::kIoPending;
}

uint32_t AddressChangeNotify::wait(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_registeredAt && NetState::addressChangeCounter() != *m_registeredAt)
            return kWaitObject0;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return kWaitTimeout;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
    }
}

bool AddressChangeNotify::cancel()
{
    const bool registered = m_registeredAt.has_value();
    m_registeredAt.reset();
    return registered;
}

void AddressChangeNotify::closeEvent()
{
    m_registeredAt.reset();
    m_event = false;
}

} // namespace kyv::platform

/*
 * A change registration on the product key signals an event, and the watching thread turns that
 * into m_due and a notification on m_wake. waitUntil() sleeps until m_due is set and then clears
 * it, so a wake-up that comes before the wait is kept and several count as one. m_due and
 * m_watching are shared under m_wake's mutex.
 */
#include "corelib/ServiceWait.h"

#include "common/KYVLogger.h"
#include "platform/host/Win32Error.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace {

using kyv::platform::Registry;
using kyv::platform::RegistryChangeNotify;
using kyv::platform::Win32Error;

// The key VTSettings::getSetting reads.
constexpr const char* kProductKey = "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

} // namespace

ServiceWait::ServiceWait(std::chrono::milliseconds fallbackPace) : m_fallbackPace(fallbackPace)
{
    uint32_t result = Registry::openKey(Registry::Root::LocalMachine, kProductKey, Registry::View::Wow32,
                                        Registry::Access::Read, m_key);
    // Each step runs only if the one before succeeded, so result keeps the first failure for the
    // warning. A failed step does not stop the construction; the waits are then limited by
    // fallbackPace.
    if (result == Win32Error::kSuccess)
        result = m_notify.createEvent() ? registerChange() : Win32Error::kNotEnoughMemory;
    if (result == Win32Error::kSuccess) {
        try {
            m_thread = std::thread([this] { watch(); });
            m_watching = true;
        } catch (const std::system_error&) {
            result = Win32Error::kNotEnoughMemory;
        }
    }
    if (!m_watching)
        KYV_LOG(LOG_WARN, "Could not watch the settings for changes (error " + std::to_string(result) + "), reading them every " + std::to_string(fallbackPace.count()) + " ms");
}

ServiceWait::~ServiceWait()
{
    // Set before the event, so the thread it wakes sees the stop and does not take it for a
    // registry change.
    m_stop = true;
    m_notify.setEvent();
    if (m_thread.joinable())
        m_thread.join();
}

uint32_t ServiceWait::registerChange()
{
    // Covers values of the key itself, not its subkeys. One registration reports one change, so
    // watch() must register again after each.
    return m_notify.notifyChangeKeyValue(m_key, false, RegistryChangeNotify::kChangeLastSet);
}

void ServiceWait::watch()
{
    for (;;) {
        const uint32_t answer = m_notify.wait(RegistryChangeNotify::kInfinite);
        if (m_stop)
            return;
        // Registered again before the loop is told: a change after the loop's
        // next reads then ends the wait after them.
        const bool again = answer == RegistryChangeNotify::kWaitObject0 && registerChange() == Win32Error::kSuccess;
        {
            // Set together even when registering failed: the loop then wakes once more, and its
            // next wait finds m_watching false and uses the pace.
            std::lock_guard lock(m_wake.mutex());
            m_due = true;
            m_watching = again;
        }
        m_wake.notifyAll();
        if (!again) {
            KYV_LOG(LOG_WARN, "Stopped watching the settings for changes, reading them every " + std::to_string(m_fallbackPace.count()) + " ms");
            return;
        }
    }
}

void ServiceWait::wake()
{
    {
        std::lock_guard lock(m_wake.mutex());
        m_due = true;
    }
    m_wake.notifyAll();
}

bool ServiceWait::watching()
{
    std::lock_guard lock(m_wake.mutex());
    return m_watching;
}

void ServiceWait::waitUntil(Clock::time_point deadline)
{
    std::unique_lock lock(m_wake.mutex());
    // With a pace of 500 ms and a deadline 2 seconds away the wait ends after 500 ms. A deadline
    // of max() is shortened in the same way.
    if (!m_watching)
        deadline = std::min(deadline, Clock::now() + m_fallbackPace);
    m_wake.waitUntil(lock, deadline, [this] { return m_due; });
    m_due = false;
}

#pragma once

#include "common/ExitWake.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryChangeNotify.h"

#include <atomic>
#include <chrono>
#include <thread>

// The wait of a background service's loop between two of its steps. It ends
// when a value of the product key changed (a write by any process, told by
// the registry's change notification), when wake() is called (the core
// socket's connection changed, other work made a step due), when the step's
// deadline comes or when the process begins exiting, whichever is first. A
// thread of its own holds the registration and wakes only for the registry.
// Without a registration (the key cannot be opened or watched) the wait ends
// at least every fallbackPace, so that the loop still reads its settings.
class ServiceWait {
public:
    using Clock = std::chrono::steady_clock;

    // Registers before it returns: the caller's first step reads the settings
    // after it, so that no later change is missed.
    explicit ServiceWait(std::chrono::milliseconds fallbackPace);
    ~ServiceWait();
    ServiceWait(const ServiceWait&) = delete;
    ServiceWait& operator=(const ServiceWait&) = delete;

    // From any thread.
    void wake();
    // Until one of the events above; Clock::time_point::max() for none.
    void waitUntil(Clock::time_point deadline);
    // True while a settings change ends the wait.
    bool watching();

private:
    uint32_t registerChange();
    void watch();

    const std::chrono::milliseconds m_fallbackPace;
    kyv::platform::Registry::Key m_key;
    kyv::platform::RegistryChangeNotify m_notify;
    ExitWake m_wake;
    bool m_watching = false;
    bool m_due = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

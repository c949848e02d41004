#pragma once

#include "platform/processes/ProcessEvent.h"

#include <atomic>
#include <mutex>

// A stop request for a thread that waits on something other than a
// condition variable (a child process): a flag, used as an atomic bool,
// whose raising also sets an event, so that the wait ends at the request
// itself instead of at its next look at the flag.
class StopFlag {
public:
    StopFlag() = default;
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    StopFlag& operator=(bool value)
    {
        store(value);
        return *this;
    }
    operator bool() const { return load(); }
    bool load() const { return m_flag.load(); }
    void store(bool value);
    bool exchange(bool value);

    // Set while the flag is raised.
    const kyv::platform::ProcessEvent& event() const { return m_event; }

private:
    std::atomic<bool> m_flag{false};
    // Keeps the event in step with the flag when two threads change it.
    std::mutex m_change;
    kyv::platform::ProcessEvent m_event;
};

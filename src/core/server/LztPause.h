#pragma once

#include "common/ExitWake.h"
#include "common/Notifying.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The LAN zero trust pause a user asked for: whether it holds and when it
// ends (Unix seconds, 0 while no end is set). The two change together under
// the lock, which also keeps the status notified from them in order; the end
// time wakes the timers thread that resumes enforcement.
struct LztPause {
    explicit LztPause(ExitWake& timersWake) : resumeTime(timersWake, 0) { }

    std::mutex mutex;
    std::atomic<bool> pausedByUser{false};
    Notifying<int64_t> resumeTime;
};

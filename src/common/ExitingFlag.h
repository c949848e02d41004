#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kyv::platform {
class ManualResetEvent;
}

// The one process-wide shutdown signal. It goes from 0 to 1 once, when the
// clean-up begins, and is never cleared; setting it wakes every wait that
// watches it (ExitWake, Conditional, waitForExit), so waits end at once
// instead of at their next poll.
struct ExitingFlag {
    std::atomic<uint8_t> flag{0};
    std::mutex mutex;
};

// Created on first use and kept until the process ends.
ExitingFlag& getExitingFlag();
bool isExiting();
void setExiting();
// The flag as an event, set with it: for the system's own waits (an
// address-change notification), which watch it beside their object.
const kyv::platform::ManualResetEvent& exitEvent();

// Sleeps until the deadline or until the process begins exiting, whichever
// comes first; true when it is exiting.
bool waitForExitUntil(std::chrono::steady_clock::time_point deadline);
bool waitForExit(std::chrono::steady_clock::duration length);

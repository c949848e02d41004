#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// The one process-wide shutdown signal. It goes from 0 to 1 once, when the
// clean-up begins, and is never cleared; setting it wakes every wait that
// watches it (ExitWake, Conditional, waitForExit), so waits end at once
// instead of at their next poll.
struct ExitingFlag {
    std::atomic<uint8_t> flag{0};
    std::mutex mutex;
};

namespace kyv::platform {
class ProcessEvent;
}

// Created on first use and kept until the process ends.
ExitingFlag& getExitingFlag();
// Set by setExiting, for the waits that end on a process or a descriptor
// and cannot watch a condition variable.
const kyv::platform::ProcessEvent& exitingEvent();
bool isExiting();
void setExiting();

// Sleeps until the deadline or until the process begins exiting, whichever
// comes first; true when it is exiting.
bool waitForExitUntil(std::chrono::steady_clock::time_point deadline);
bool waitForExit(std::chrono::steady_clock::duration length);

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

// Takes mutex, retrying every intervalMs while it is busy, until shouldStop
// says to give up (asked before and after each pause). True with the mutex
// held by the caller; false without it. An empty shouldStop raises
// std::bad_function_call.
bool tryLockUntilStopped(int32_t intervalMs, const std::function<bool()>& shouldStop, std::mutex& mutex);

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The one process-wide shutdown signal: every loop and retry polls it. It
// goes from 0 to 1 once, when the clean-up begins, and is never cleared.
struct ExitingFlag {
    std::atomic<uint8_t> flag{0};
    std::mutex mutex;
};

// Created on first use and kept until the process ends.
ExitingFlag& getExitingFlag();
bool isExiting();
void setExiting();

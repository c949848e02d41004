#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// The one clock and sleeper behind every wait of the back-end jobs: the
// retry waits of the call runner, the pause after a server error, the
// back-off and the 100 ms polls. Tests install their own so that no test
// waits real minutes; the same hooks go to the call runner's retry timing.
class JobTiming {
public:
    struct Hooks {
        // Waits this long; the default ends early when the process exits.
        std::function<void(std::chrono::milliseconds)> sleep;
        // Whole seconds from 1 to 6.
        std::function<int()> jitter;
        // A non-negative random number.
        std::function<uint32_t()> random;
    };

    // Empty members fall back to the real ones.
    static void set(Hooks hooks);
    static void reset() { set({}); }

    static void sleep(std::chrono::milliseconds length);
    static int jitter();
    static uint32_t random();
};

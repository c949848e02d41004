#pragma once

#include <chrono>

// The time limits of the IPsec back end, in one place so that tests can
// shorten them.
struct IpsecLimits {
    // How long a hang-up may take before the core gives up on it.
    std::chrono::milliseconds hangUpWait{10000};
    // After this long of hanging up, the interface is disabled instead.
    std::chrono::milliseconds hangUpGiveUp{30000};
    std::chrono::milliseconds statusPoll{100};

    static IpsecLimits& current()
    {
        static IpsecLimits limits;
        return limits;
    }
};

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
    // The dial's progress is looked at this often; after this many looks
    // in a row without a new state the dial is given up.
    std::chrono::milliseconds dialPoll{500};
    int stallPolls = 20;
    // The statistics thread's tick; it reads the counts every tenth one.
    std::chrono::milliseconds statsTick{1000};
    // The state thread's pass and its wait for a disconnection.
    std::chrono::milliseconds statePass{500};
    std::chrono::milliseconds disconnectionWait{2000};

    static IpsecLimits& current()
    {
        static IpsecLimits limits;
        return limits;
    }
};

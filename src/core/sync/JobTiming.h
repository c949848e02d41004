#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

class ExitWake;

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
    // Waits this long unless done() holds first (tested under the wake's
    // mutex, which whoever changes it takes before notifying) or the process
    // exits. Under a test's sleeper it is one sleep of that length.
    static void sleepUnless(ExitWake& wake, std::chrono::milliseconds length, const std::function<bool()>& done);

    // The jobs check their preconditions (the device identifier, the
    // initialisation, the verification) every 100 ms poll. Instead of
    // waking for each poll, a job whose check failed rests until one of
    // those inputs changes, the process exits, or at most `polls` polls
    // passed (never more than the longest rest, kLongestRest unless a test
    // set another, which bounds the delay of a change nobody announced); it
    // returns the polls it stood for (at least 1). Under a test's sleeper it
    // stands for one poll.
    static int64_t restUntilPreconditionsChange(int64_t polls);
    static void setLongestRest(int64_t polls);
    // Wakes every job resting on its preconditions.
    static void preconditionsChanged();
    // After a failed check counted in failures, whose line is written when
    // failures % every was 0 before the count: rests until the check whose
    // line is due and counts the polls rested as failed checks, so the line
    // keeps its interval.
    static void restAfterPreconditionFailure(int64_t& failures, int64_t every);

    static constexpr std::chrono::milliseconds kPreconditionPoll{100};
    static constexpr int64_t kLongestRest = 20;

    static int jitter();
    static uint32_t random();
};

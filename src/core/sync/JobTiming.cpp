/*
 * Supplies the back-end jobs' waits and random numbers, using an installed hook where there is
 * one. The hooks sit behind s_mutex, and a call that needs one works on its own copy. Jobs resting
 * after a failed precondition share one wake and one change counter: preconditionsChanged raises
 * the counter and notifies, and a resting job compares it with the value it read on entry.
 */
#include "core/sync/JobTiming.h"

#include "common/ExitWake.h"
#include "common/ExitingFlag.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTUtil.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

namespace {

std::mutex s_mutex;
JobTiming::Hooks s_hooks;
std::atomic<int64_t> s_longestRest{JobTiming::kLongestRest};

// Returns a copy so that a hook runs with s_mutex free and may itself call set or reset.
JobTiming::Hooks current()
{
    std::lock_guard lock(s_mutex);
    return s_hooks;
}

struct PreconditionWake {
    ExitWake wake;
    uint64_t count = 0;
};

PreconditionWake& preconditionWake()
{
    // Never destroyed, so jobs still resting at exit can use it.
    static PreconditionWake* changes = new PreconditionWake();
    return *changes;
}

} // namespace

void JobTiming::set(Hooks hooks)
{
    KYVAPIs::RetryTiming retry;
    // Copied here because hooks is moved from below.
    retry.sleep = hooks.sleep;
    retry.jitter = hooks.jitter;
    KYVAPIs::setRetryTiming(std::move(retry));
    std::lock_guard lock(s_mutex);
    s_hooks = std::move(hooks);
}

void JobTiming::sleep(std::chrono::milliseconds length)
{
    if (auto hook = current().sleep)
        hook(length);
    else
        waitForExit(length);
}

void JobTiming::sleepUnless(ExitWake& wake, std::chrono::milliseconds length, const std::function<bool()>& done)
{
    if (auto hook = current().sleep) {
        hook(length);
        return;
    }
    std::unique_lock lock(wake.mutex());
    wake.waitUntil(lock, ExitWake::deadlineAfter(length), done);
}

int64_t JobTiming::restUntilPreconditionsChange(int64_t polls)
{
    polls = std::clamp<int64_t>(polls, 1, s_longestRest.load());
    if (auto hook = current().sleep) {
        hook(kPreconditionPoll);
        return 1;
    }
    PreconditionWake& changes = preconditionWake();
    std::unique_lock lock(changes.wake.mutex());
    // A counter, unlike a flag, needs no reset, so one announcement releases all resting jobs.
    const uint64_t seen = changes.count;
    const auto start = ExitWake::Clock::now();
    changes.wake.waitUntil(lock, start + kPreconditionPoll * polls, [&] { return changes.count != seen; });
    // Whole polls, rounded down: 730 ms count as 7, while 40 ms give 0 and are raised to 1.
    const int64_t rested = (ExitWake::Clock::now() - start) / kPreconditionPoll;
    return std::clamp<int64_t>(rested, 1, polls);
}

void JobTiming::setLongestRest(int64_t polls)
{
    s_longestRest = polls;
}

void JobTiming::preconditionsChanged()
{
    PreconditionWake& changes = preconditionWake();
    {
        std::lock_guard lock(changes.wake.mutex());
        ++changes.count;
    }
    changes.wake.notifyAll();
}

void JobTiming::restAfterPreconditionFailure(int64_t& failures, int64_t every)
{
    // The checks until the one that writes the line are skipped; each
    // skipped check stands for one more poll.
    const int64_t skipped = (every - failures % every) % every;
    // The failed check itself is already counted, hence the - 1. With every = 200 and failures =
    // 1, 200 polls are asked for; the default longest rest allows 20, so failures becomes 20.
    failures += restUntilPreconditionsChange(skipped + 1) - 1;
}

int JobTiming::jitter()
{
    if (auto hook = current().jitter)
        return hook();
    return VTUtil::getRandomJitter();
}

uint32_t JobTiming::random()
{
    if (auto hook = current().random)
        return hook();
    // One generator per thread needs no lock; the mask leaves 31 bits, which also fit a signed
    // int.
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator() & 0x7fffffffu;
}

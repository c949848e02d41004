#include "core/sync/RefreshScheduler.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/JobTiming.h"

#include <algorithm>

namespace {

constexpr int64_t kPreconditionLogEvery = 600;

} // namespace

int64_t RefreshScheduler::backoffSeconds(uint32_t failures, int32_t pollSeconds)
{
    if (failures == 0)
        return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - 1, 30);
    return std::min<int64_t>(kFirstBackoffSeconds << doublings, std::max<int32_t>(pollSeconds, 0));
}

uint32_t RefreshScheduler::failures(ApiId id) const
{
    for (size_t i = 0; i < kTable.size(); ++i)
        if (kTable[i].id == id)
            return m_states[i].failures;
    return 0;
}

void RefreshScheduler::run()
{
    while (!isExiting()) {
        if (pass())
            JobTiming::sleep(std::chrono::milliseconds(100));
        else
            JobTiming::restAfterPreconditionFailure(m_preconditionFailures, kPreconditionLogEvery);
    }
}

void RefreshScheduler::settle(const Entry& entry, State& state, int32_t pollSeconds, int64_t extra)
{
    Conditional& trigger = m_hooks.trigger(entry.id);
    if (!state.pending || trigger.get() != 0)
        return;
    state.pending = false;
    // A run that succeeded renewed the stamp; one that is still stale failed.
    if (trigger.isOlderThan(pollSeconds + extra)) {
        ++state.failures;
        state.attempt.updateTime();
    } else {
        state.failures = 0;
    }
}

bool RefreshScheduler::pass()
{
    if (m_hooks.udid().empty() || !m_hooks.initialized() || isExiting()) {
        if (m_preconditionFailures++ % kPreconditionLogEvery == 0)
            KYV_LOG(LOG_DEBUG, "refreshAPIS: precondition failure");
        return false;
    }
    const int64_t extra = static_cast<int64_t>(JobTiming::random() % 10) + 1;
    std::array<int32_t, kTable.size()> polls{};
    for (size_t i = 0; i < kTable.size(); ++i) {
        if (isExiting())
            return true;
        const Entry& entry = kTable[i];
        State& state = m_states[i];
        polls[i] = m_hooks.pollTime(entry.name);
        settle(entry, state, polls[i], extra);
        Conditional& trigger = m_hooks.trigger(entry.id);
        if (state.pending || trigger.get() != 0 || !trigger.isOlderThan(polls[i] + extra))
            continue;
        if (state.failures > 0 && !state.attempt.isOlderThan(backoffSeconds(state.failures, polls[i]) + extra))
            continue;
        state.pending = true;
        trigger.set(1);
    }
    for (size_t i = 0; i < kTable.size(); ++i) {
        if (!m_states[i].pending)
            continue;
        Conditional& trigger = m_hooks.trigger(kTable[i].id);
        if (!trigger.waitFor(m_hooks.finishWaitMs, 0))
            KYV_LOG(LOG_DEBUG, "API " + apiCallName(kTable[i].id) + " did not finish as expected");
        settle(kTable[i], m_states[i], polls[i], 0);
    }
    return true;
}

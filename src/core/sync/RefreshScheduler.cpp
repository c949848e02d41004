/*
 * Decides when each API in kTable is due, sets its trigger to 1 and judges the run once the
 * trigger is back at 0. run() alternates pass() and rest(): a pass settles earlier firings, fires
 * what is due and notes the next due time, and the rest sleeps towards it. An observer on the
 * triggers counts their changes, so one that comes during a pass still ends the rest after it.
 */
#include "core/sync/RefreshScheduler.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/JobTiming.h"

#include <algorithm>

namespace {

constexpr int64_t kPreconditionLogEvery = 600;

} // namespace

RefreshScheduler::RefreshScheduler(Hooks hooks) : m_hooks(std::move(hooks))
{
    // The observer holds the counter weakly, so a notification that outlives the scheduler finds
    // nothing and returns.
    std::weak_ptr<Changes> changes = m_changes;
    m_observer = std::make_shared<const std::function<void()>>([changes] {
        const std::shared_ptr<Changes> held = changes.lock();
        if (!held)
            return;
        {
            std::lock_guard lock(held->wake.mutex());
            ++held->count;
        }
        held->wake.notifyAll();
    });
    for (const Entry& entry : kTable)
        m_hooks.trigger(entry.id).observe(m_observer);
}

RefreshScheduler::~RefreshScheduler()
{
    // The trigger hook is called here too, so the triggers must outlive the scheduler.
    for (const Entry& entry : kTable)
        m_hooks.trigger(entry.id).forget(m_observer);
}

int64_t RefreshScheduler::backoffSeconds(uint32_t failures, int32_t pollSeconds)
{
    if (failures == 0)
        return 0;
    // With a poll time of 300, failures 1, 2 and 3 give 5, 10 and 20 seconds, and failure 7 gives
    // 320, cut to 300. Limiting the shift to 30 keeps the product within 64 bits.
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
            rest();
        else
            JobTiming::restAfterPreconditionFailure(m_preconditionFailures, kPreconditionLogEvery);
    }
}

void RefreshScheduler::settle(const Entry& entry, State& state, int32_t pollSeconds, int64_t extra)
{
    Conditional& trigger = m_hooks.trigger(entry.id);
    if (!state.pending || trigger.get() != 0)
        return;
    // Cleared before judging, so each firing is counted once as a success or a failure.
    state.pending = false;
    // A run that succeeded renewed the stamp; one that is still stale failed.
    if (trigger.isOlderThan(pollSeconds + extra)) {
        ++state.failures;
        // The back-off runs from the moment the failure is noticed, not from when the job was
        // fired.
        state.attempt.updateTime();
    } else {
        state.failures = 0;
    }
}

bool RefreshScheduler::rest()
{
    const int64_t now = Conditional::now();
    if (m_nextDue <= now)
        return false;
    // The minimum is taken in seconds, before the conversion: when m_nextDue is kNever, the
    // difference in milliseconds would overflow.
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::seconds>(std::chrono::seconds(m_nextDue - now), kLongestRest));
    Changes& changes = *m_changes;
    const auto changed = [&] { return changes.count != m_changesSeen; };
    JobTiming::sleepUnless(changes.wake, length, changed);
    std::lock_guard lock(changes.wake.mutex());
    return changed();
}

bool RefreshScheduler::pass()
{
    {
        // A change from here on ends the rest after this pass.
        std::lock_guard lock(m_changes->wake.mutex());
        m_changesSeen = m_changes->count;
    }
    m_nextDue = kNever;
    if (m_hooks.udid().empty() || !m_hooks.initialized() || isExiting()) {
        if (m_preconditionFailures++ % kPreconditionLogEvery == 0)
            KYV_LOG(LOG_DEBUG, "refreshAPIS: precondition failure");
        return false;
    }
    const int64_t extra = static_cast<int64_t>(JobTiming::random() % 10) + 1;
    // The poll times are kept for the second loop, because a pollTimes job fired in this pass may
    // change the table meanwhile.
    std::array<int32_t, kTable.size()> polls{};
    for (size_t i = 0; i < kTable.size(); ++i) {
        if (isExiting())
            return true;
        const Entry& entry = kTable[i];
        State& state = m_states[i];
        polls[i] = m_hooks.pollTime(entry.name);
        settle(entry, state, polls[i], extra);
        Conditional& trigger = m_hooks.trigger(entry.id);
        // A running job or one this scheduler waits for is due again only
        // after its trigger changed.
        if (state.pending || trigger.get() != 0)
            continue;
        // Due in the first second that is more than the poll time (and
        // after a failure the back-off) past its stamp.
        int64_t due = trigger.timeStamp() + polls[i] + extra + 1;
        // With a stamp of 1000, a poll time of 300 and an extra of 4, the API is due at 1305. If
        // its second failure was noted at 1310, the back-off of 10 moves that to 1325.
        if (state.failures > 0)
            due = std::max(due, state.attempt.timeStamp() + backoffSeconds(state.failures, polls[i]) + extra + 1);
        if (due > Conditional::now()) {
            m_nextDue = std::min(m_nextDue, due);
            continue;
        }
        state.pending = true;
        trigger.set(1);
    }
    // Waiting starts only after every due trigger is set, so the jobs can run side by side. The
    // waits follow one another, each with its own limit.
    for (size_t i = 0; i < kTable.size(); ++i) {
        if (!m_states[i].pending)
            continue;
        Conditional& trigger = m_hooks.trigger(kTable[i].id);
        if (!trigger.waitFor(m_hooks.finishWaitMs, 0))
            KYV_LOG(LOG_DEBUG, "API " + apiCallName(kTable[i].id) + " did not finish as expected");
        // After a timeout the trigger is still not 0, so this changes nothing and a later pass
        // settles the run.
        settle(kTable[i], m_states[i], polls[i], 0);
    }
    return true;
}

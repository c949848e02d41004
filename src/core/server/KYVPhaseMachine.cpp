/*
 * Runs a table of step functions, keyed by phase and step, from one loop. run() waits for start(),
 * then makes a pass at each interval or as soon as m_passDue is set; doRun() asks the wait
 * callback whether work is pending and, if not, runs the step that is due. Phase and step change
 * under m_mutex, which is released while a step function runs, and m_moved tells the loop that a
 * phase was set in that gap. The phase-change callback must be registered before start() and the
 * wait callback before the first pass, since both are called without a test for empty.
 */
#include "core/server/KYVPhaseMachine.h"

#include "common/KYVLogger.h"
#include "common/ExitingFlag.h"

#include <chrono>

namespace {

// About 30 seconds of 100 ms passes between two pending-API lines.
constexpr int kPendingLogPasses = 300;

} // namespace

KYVPhaseMachine::KYVPhaseMachine(phase initial, ExitingTest exiting, std::chrono::milliseconds passInterval)
    : m_phase(initial), m_exiting(std::move(exiting)), m_passInterval(passInterval)
{
}

// The flag is set under the wake's mutex, so the loop cannot test it, find it false and fall
// asleep just as it changes. Several calls before a pass merge into one.
void KYVPhaseMachine::wakePass()
{
    {
        std::lock_guard lock(m_passWake.mutex());
        m_passDue = true;
    }
    m_passWake.notifyAll();
}

// A test given to the constructor replaces the process flag here, though run() looks at both.
bool KYVPhaseMachine::exiting() const
{
    return m_exiting ? m_exiting() : isExiting();
}

void KYVPhaseMachine::registerSteps(const StepTable& steps)
{
    std::lock_guard lock(m_mutex);
    if (&steps != &m_steps)
        m_steps = steps;
}

void KYVPhaseMachine::registerWaitForApis(WaitForApis waitForApis)
{
    std::lock_guard lock(m_mutex);
    m_waitForApis = std::move(waitForApis);
}

void KYVPhaseMachine::registerOnPhaseChange(OnPhaseChange onPhaseChange)
{
    std::lock_guard lock(m_mutex);
    m_onPhaseChange = std::move(onPhaseChange);
}

void KYVPhaseMachine::start()
{
    // Held to the end, so a loop woken by m_started cannot run a step before Startup is set.
    std::lock_guard lock(m_mutex);
    {
        std::lock_guard startLock(m_startWake.mutex());
        m_started = true;
    }
    m_startWake.notifyAll();
    setPhase(Startup);
    wakePass();
}

void KYVPhaseMachine::run()
{
    {
        // The process's exiting flag wakes this wait; a test's own exiting
        // test is looked at once a pass.
        std::unique_lock lock(m_startWake.mutex());
        for (;;) {
            const auto deadline =
                m_exiting ? ExitWake::deadlineAfter(m_passInterval) : ExitWake::Clock::time_point::max();
            if (m_startWake.waitUntil(lock, deadline, [this] { return m_started.load(); }) || isExiting() || exiting())
                break;
        }
    }
    // Lives across passes, so the wait callback can count how many in a row found work pending.
    int waitCounter = 0;
    // A pass at the latest one interval after the previous one began; a
    // setter's move or an awaited job's end brings it forward, so a step
    // whose work has finished does not wait out the rest of the interval.
    auto nextPass = ExitWake::deadlineAfter(m_passInterval);
    while (!exiting()) {
        {
            std::unique_lock lock(m_passWake.mutex());
            m_passWake.waitUntil(lock, nextPass, [this] { return m_passDue; });
            // Cleared before the pass, not after it: a wake that arrives while the step runs stays
            // set and brings the next pass at once.
            m_passDue = false;
        }
        if (isExiting() || exiting())
            break;
        // Taken before the step, so its running time counts. With a 100 ms interval, a 30 ms step
        // leaves a wait of 70 ms and a 150 ms step leaves none.
        nextPass = ExitWake::deadlineAfter(m_passInterval);
        doRun(waitCounter);
    }
}

void KYVPhaseMachine::doRun(int& waitCounter)
{
    // Trying instead of waiting keeps the loop from blocking behind a setter; the setters call
    // wakePass() after letting go of the lock.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;

    int step = m_step;
    const phase current = m_phase;
    // True means work is still pending, and the same step is tried again on a later pass. The
    // callback runs with m_mutex held, so it must not call a setter or getter of this machine,
    // which would lock it again.
    if (m_waitForApis(waitCounter)) {
        if (m_phase == current && m_step == step)
            return;
        KYV_LOG(LOG_DEBUG, "apis changed the phase or phase step while running, triggering the move");
    }
    waitCounter = 0;

    // The flag is used up before the step runs, so finding it set afterwards means that a setter
    // ran during the step.
    if (m_moved) {
        m_moved = false;
        step = m_step;
    } else {
        KYV_LOG(LOG_INFO, "Done with all apis of phase step " + std::to_string(step) + " moving to next step");
    }
    KYV_LOG(LOG_DEBUG, "doRun: move to step: " + std::to_string(step) + " of " + phaseText(m_phase));
    moveToPhaseStep(step, lock);
}

// The caller holds the lock and gets it back held. A missing step falls back once: step 7 without
// an entry becomes step 0, which either runs or is logged as missing.
void KYVPhaseMachine::moveToPhaseStep(int step, std::unique_lock<std::mutex>& lock)
{
    if (exiting())
        return;
    KYV_LOG(LOG_INFO, "--- Setting phase step to " + std::to_string(step) + " of phase " + phaseText(m_phase));

    // A copy, because the lock is dropped during the call and registerSteps may replace the table
    // meanwhile.
    StepFunction function;
    const auto phaseSteps = m_steps.find(m_phase);
    if (phaseSteps != m_steps.end()) {
        const auto entry = phaseSteps->second.find(step);
        if (entry != phaseSteps->second.end())
            function = entry->second;
    }
    if (!function) {
        KYV_LOG(LOG_INFO, "moveToPhaseStep: tried to move to a non-existant step function, falling back to 0");
        if (step == 0) {
            // Without a step 0 the fallback would call itself for ever.
            KYV_LOG(LOG_ERROR, "moveToPhaseStep: no step 0 for " + phaseText(m_phase));
            return;
        }
        moveToPhaseStep(0, lock);
        return;
    }

    // Unlocked so that the step may use the setters and getters, and other threads may move the
    // phase while it works.
    lock.unlock();
    const StepResult next = function();
    lock.lock();

    if (m_moved)
        return; // a setter ran meanwhile; the next pass starts its phase at step 0
    // setPhase zeroes the step, so the wanted step is stored after it: a result of (Connected, 2)
    // from Connecting ends at step 2. A result naming the current phase changes only the step and
    // fires no callback.
    if (next.first != m_phase)
        setPhase(next.first);
    m_step = next.second;
}

// Needs m_mutex held. Startup and Connecting can be set again to restart at step 0, while
// repeating Connected or Paused is ignored.
void KYVPhaseMachine::setPhase(phase p)
{
    if (p != m_phase || p == Startup || p == Connecting) {
        m_moved = true;
        KYV_LOG(LOG_DEBUG, "Setting phase to " + phaseText(p));
        m_onPhaseChange();
        m_phase = p;
        m_step = 0;
        {
            std::lock_guard lock(m_phaseWake.mutex());
            // A count, not the phase itself, so that going from Connecting to Connecting also
            // wakes waitForPhaseChange.
            ++m_phaseChanges;
        }
        m_phaseWake.notifyAll();
        return;
    }
    KYV_LOG(LOG_WARN, "Tried to set phase to " + phaseText(p) + " but we already are, doing nothing");
}

void KYVPhaseMachine::setConnecting()
{
    {
        std::lock_guard lock(m_mutex);
        setPhase(Connecting);
    }
    // Called after the lock is released; otherwise the woken pass could find it taken and be
    // skipped.
    wakePass();
}

void KYVPhaseMachine::setPaused()
{
    {
        std::lock_guard lock(m_mutex);
        setPhase(Paused);
    }
    wakePass();
}

void KYVPhaseMachine::setConnected()
{
    {
        std::lock_guard lock(m_mutex);
        setPhase(Connected);
    }
    wakePass();
}

// True also when the machine was already connected; setPhase then does nothing but log.
bool KYVPhaseMachine::setConnectedUnlessPaused()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_phase == Paused)
            return false;
        setPhase(Connected);
    }
    wakePass();
    return true;
}

std::chrono::steady_clock::duration KYVPhaseMachine::waitForPhaseChange(std::chrono::steady_clock::duration longest)
{
    const auto start = ExitWake::Clock::now();
    std::unique_lock lock(m_phaseWake.mutex());
    // Only changes after this point end the wait; one made just before the call is not noticed.
    const uint64_t seen = m_phaseChanges;
    m_phaseWake.waitUntil(lock, ExitWake::deadlineAfter(longest), [&] { return m_phaseChanges != seen; });
    return ExitWake::Clock::now() - start;
}

phase KYVPhaseMachine::getPhase()
{
    std::lock_guard lock(m_mutex);
    return m_phase;
}

int KYVPhaseMachine::getPhaseStep()
{
    std::lock_guard lock(m_mutex);
    return m_step;
}

std::string KYVPhaseMachine::phaseName()
{
    std::lock_guard lock(m_mutex);
    return phaseText(m_phase);
}

bool KYVPhaseMachine::isStartup()
{
    return getPhase() == Startup;
}

bool KYVPhaseMachine::isConnecting()
{
    return getPhase() == Connecting;
}

bool KYVPhaseMachine::isConnected()
{
    return getPhase() == Connected;
}

bool KYVPhaseMachine::isPaused()
{
    return getPhase() == Paused;
}

bool KYVPhaseMachine::isStartupOrConnecting()
{
    // Read once, so both comparisons see the same phase even if another thread moves it.
    const phase p = getPhase();
    return p == Startup || p == Connecting;
}

bool KYVPhaseMachine::isConnectingOrPaused()
{
    const phase p = getPhase();
    return p == Connecting || p == Paused;
}

std::string KYVPhaseMachine::phaseText(phase p)
{
    switch (p) {
    case Startup:
        return "Startup phase";
    case Connecting:
        return "Connecting phase";
    case Connected:
        return "Connected phase";
    case Paused:
        return "Paused phase";
    }
    return "Unknown phase";
}

const std::vector<int>& KYVPhaseMachine::awaitedApis()
{
    // Home, Ovpn, WireGuard, WaitAMinute, Certificate, Identity, in this order.
    static const std::vector<int> apis = {1, 3, 27, 4, 5, 7};
    return apis;
}

KYVPhaseMachine::WaitForApis KYVPhaseMachine::makePendingApiWait(std::function<int(int apiId)> triggerState)
{
    return [triggerState = std::move(triggerState)](int& waitCounter) {
        for (int api : awaitedApis()) {
            if (triggerState(api) == 0)
                continue;
            // The old value is compared: with a limit of 300, the line is logged on the 302nd
            // pending pass in a row, when it is 301, and counting restarts. One pending API is
            // enough, so those after it are not asked.
            const int before = waitCounter++;
            if (before > kPendingLogPasses) {
                KYV_LOG(LOG_DEBUG, "pending API, " + std::to_string(api) + " sleeping");
                waitCounter = 0;
            }
            return true;
        }
        return false;
    };
}

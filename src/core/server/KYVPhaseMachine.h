#pragma once

#include "common/ExitWake.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/CommandSocketProtocol.h"

// Drives the core through its phases: a pass at least every 100 ms, and at
// once when a setter moved the phase or an awaited back-end job finished
// (wakePass); once the back-end work the previous step started has finished,
// a pass runs the next (phase, step) function, which names the step after
// it. A setter called from another thread while a step function runs wins
// over that step's result.
class KYVPhaseMachine {
public:
    using StepResult = std::pair<phase, int>;
    using StepFunction = std::function<StepResult()>;
    using StepTable = std::map<phase, std::map<int, StepFunction>>;
    using WaitForApis = std::function<bool(int& waitCounter)>;
    using OnPhaseChange = std::function<void()>;
    using ExitingTest = std::function<bool()>;

    // exiting defaults to the process-wide exiting flag; tests pass their own.
    static constexpr std::chrono::milliseconds kPassInterval{100};

    explicit KYVPhaseMachine(phase initial, ExitingTest exiting = {},
                             std::chrono::milliseconds passInterval = kPassInterval);

    void registerSteps(const StepTable& steps);
    void registerWaitForApis(WaitForApis waitForApis);
    // Runs with the machine's lock held, before the new phase is stored; it
    // must not call back into the machine.
    void registerOnPhaseChange(OnPhaseChange onPhaseChange);

    void start();
    // Thread body: idles until start(), then one pass every 100 ms until exiting.
    void run();
    // One pass; skipped when another thread holds the machine's lock.
    void doRun(int& waitCounter);

    // The next pass of run() comes now instead of at the end of the
    // interval: an awaited API's job has finished.
    void wakePass();

    void setConnecting();
    void setPaused();
    void setConnected();
    // Connected, unless the machine is paused: checked and moved in one step
    // under the machine's lock, so that a tunnel's late Connected report
    // cannot undo a pause that came before it. False when paused.
    bool setConnectedUnlessPaused();

    phase getPhase();
    int getPhaseStep();
    std::string phaseName();

    bool isStartup();
    bool isConnecting();
    bool isConnected();
    bool isPaused();
    bool isStartupOrConnecting();
    bool isConnectingOrPaused();

    static std::string phaseText(phase p);

    // Waits until the phase is set again, the process exits or longest
    // passed; returns how long it waited. For threads that have nothing to
    // do until the phase moves.
    std::chrono::steady_clock::duration waitForPhaseChange(std::chrono::steady_clock::duration longest);

    // The wait callback the server registers: true while any of the awaited
    // APIs (home, OpenVPN, WireGuard, wait-a-minute, certificate, identity)
    // has its trigger set; triggerState reads one trigger by its API number.
    static WaitForApis makePendingApiWait(std::function<int(int apiId)> triggerState);
    static const std::vector<int>& awaitedApis();

private:
    void moveToPhaseStep(int step, std::unique_lock<std::mutex>& lock);
    void setPhase(phase p);
    bool exiting() const;

    std::mutex m_mutex;
    std::atomic<phase> m_phase;
    std::atomic<int> m_step{0};
    std::atomic<bool> m_moved{false};
    std::atomic<bool> m_started{false};
    ExitWake m_startWake;
    ExitWake m_phaseWake;
    ExitWake m_passWake;
    bool m_passDue = false;
    uint64_t m_phaseChanges = 0;
    StepTable m_steps;
    WaitForApis m_waitForApis;
    OnPhaseChange m_onPhaseChange;
    ExitingTest m_exiting;
    const std::chrono::milliseconds m_passInterval;
};

/*
 * Drives a phase machine through its public calls and compares the steps it ran, the phase
 * callbacks it fired and the text it logged with what is expected. A step table maps a phase and a
 * step number to a function that returns the next pair; doRun makes one pass, while run keeps
 * making them on a thread of its own. Fixture tests that need a pass call doRun themselves and so
 * decide when it happens; the thread tests use run and wait on a deadline or a condition variable.
 * Steps and both callbacks are registered before start is called.
 */
#include "core/server/KYVPhaseMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Step = std::pair<phase, int>;

// A machine with its own exiting flag and a step table that records what ran.
struct MachineFixture : testing::Test {
    // Declared before machine, whose predicate reads it, so that it is built first and destroyed
    // last.
    std::atomic<bool> exiting{false};
    KYVPhaseMachine machine{Startup, [this] { return exiting.load(); }};
    std::vector<Step> ran;
    int changes = 0;
    bool apisBusy = false;
    // Handed to doRun by reference, so its value carries over from one pass to the next. The
    // fixture's own wait callback ignores it.
    int counter = 0;

    // Builds a table entry that notes {p, s} in ran and answers with next. The pair is only a
    // label: it has to match the table key it is stored under, as nothing else ties the two
    // together. The entry holds this, so it must not be called after the fixture is gone.
    KYVPhaseMachine::StepFunction step(phase p, int s, Step next)
    {
        return [this, p, s, next] {
            ran.push_back({p, s});
            return next;
        };
    }

    // The wait callback reads apisBusy at the time of the pass, so a test holds or frees the
    // machine by changing the flag between passes.
    void SetUp() override
    {
        machine.registerOnPhaseChange([this] { ++changes; });
        machine.registerWaitForApis([this](int&) { return apisBusy; });
    }

    // Makes one pass and returns what it printed, standard output first and standard error after
    // it. The order between the two streams is lost, so tests search the text for single messages.
    std::string pass()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        machine.doRun(counter);
        // Text still in the C buffers would miss the capture and turn up in a later one.
        std::fflush(nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
};

// Five passes over a table of five entries: {Startup, 0}, {Startup, 1}, {Connecting, 0}, then a
// pass held by busy APIs, then {Connected, 2}. A result is only stored by the pass that got it;
// the step it names runs on the next pass.
TEST_F(MachineFixture, WalksTheTableAcrossPhases)
{
    KYVPhaseMachine::StepTable table;
    table[Startup][0] = step(Startup, 0, {Startup, 1});
    table[Startup][1] = step(Startup, 1, {Connecting, 0});
    table[Connecting][0] = step(Connecting, 0, {Connected, 2});
    // Not expected to run. If a phase change reset the step number to 0, this entry would leave
    // {Connected, 0} in ran in place of {Connected, 2}.
    table[Connected][0] = step(Connected, 0, {Connected, 0});
    table[Connected][2] = step(Connected, 2, {Connected, 2});
    machine.registerSteps(table);

    machine.start();
    EXPECT_EQ(changes, 1);
    const std::string first = pass();
    // The pass right after start enters step 0 and must not claim that an earlier step's APIs have
    // finished.
    EXPECT_EQ(first.find("Done with all apis of phase step"), std::string::npos) << first;
    EXPECT_NE(first.find("doRun: move to step: 0 of Startup phase"), std::string::npos) << first;
    EXPECT_NE(first.find("--- Setting phase step to 0 of phase Startup phase"), std::string::npos) << first;

    EXPECT_NE(pass().find("Done with all apis of phase step 1 moving to next step"), std::string::npos);
    EXPECT_TRUE(machine.isConnecting());
    EXPECT_EQ(changes, 2);

    // A step result that changes phase keeps its step number.
    const std::string third = pass();
    EXPECT_NE(third.find("Setting phase to Connected phase"), std::string::npos) << third;
    EXPECT_TRUE(machine.isConnected());
    EXPECT_EQ(machine.getPhaseStep(), 2);

    // Busy APIs hold the machine on its step.
    apisBusy = true;
    pass();
    // Still the three steps of the earlier passes: the held pass ran nothing and left step 2 for
    // the next one.
    EXPECT_EQ(ran.size(), 3u);
    apisBusy = false;
    pass();

    const std::vector<Step> expected = {{Startup, 0}, {Startup, 1}, {Connecting, 0}, {Connected, 2}};
    EXPECT_EQ(ran, expected);
    EXPECT_TRUE(machine.isConnected());
    EXPECT_FALSE(machine.isStartupOrConnecting());
    EXPECT_EQ(machine.phaseName(), "Connected phase");
}

// Step 0 names step 7, which the table lacks. The second pass falls back to step 0 and runs it
// within that same pass, so ran holds two entries after two passes.
TEST_F(MachineFixture, MissingStepFallsBackToStepZero)
{
    KYVPhaseMachine::StepTable table;
    table[Startup][0] = step(Startup, 0, {Startup, 7});
    machine.registerSteps(table);
    machine.start();
    pass();
    const std::string out = pass();
    EXPECT_NE(out.find("moveToPhaseStep: tried to move to a non-existant step function, falling back to 0"),
              std::string::npos)
        << out;
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran.back(), (Step{Startup, 0}));
}

// With step 0 itself missing, the fallback to 0 has nothing to land on. The pass has to log that
// and return instead of trying step 0 again without end.
TEST_F(MachineFixture, PhaseWithoutAnyStepDoesNotRecurse)
{
    machine.registerSteps({});
    machine.start();
    const std::string out = pass();
    EXPECT_NE(out.find("no step 0 for Startup phase"), std::string::npos) << out;
}

// The callback count shows which calls took effect: start gives 1, the first pause 2, the repeated
// pause leaves it at 2, and the two calls of setConnecting bring it to 4.
TEST_F(MachineFixture, RefusedAndRepeatedPhaseChanges)
{
    machine.registerSteps({});
    machine.start();
    machine.setPaused();
    EXPECT_EQ(changes, 2);
    testing::internal::CaptureStdout();
    machine.setPaused();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Tried to set phase to Paused phase but we already are, doing nothing"), std::string::npos);
    EXPECT_EQ(changes, 2);
    // Connecting may restart itself.
    machine.setConnecting();
    machine.setConnecting();
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(machine.isConnectingOrPaused());
}

// The return value tells whether the report was accepted: true from Connecting, false from Paused.
// After the refusal the count has risen by one only, which is the pause itself.
TEST_F(MachineFixture, ConnectedReportMovesAConnectingMachineButNotAPausedOne)
{
    machine.registerSteps({});
    machine.start();
    machine.setConnecting();
    EXPECT_TRUE(machine.setConnectedUnlessPaused());
    EXPECT_TRUE(machine.isConnected());
    const int before = changes;
    // A stop came first: the late report leaves the pause as it is, with no
    // phase change.
    machine.setPaused();
    EXPECT_FALSE(machine.setConnectedUnlessPaused());
    EXPECT_TRUE(machine.isPaused());
    EXPECT_EQ(changes, before + 1);
}

// A step blocks in the middle of doRun while another thread pauses the machine. The step then
// returns {Connected, 0}, and that stale result must be dropped, or a pause would be undone by a
// step that began before it.
TEST_F(MachineFixture, SetterDuringARunningStepWinsOverItsResult)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, release = false;
    KYVPhaseMachine::StepTable table;
    table[Connecting][0] = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Step{Connected, 0};
    };
    table[Paused][0] = step(Paused, 0, {Paused, 1});
    machine.registerSteps(table);
    machine.start();
    machine.setConnecting();
    int c = 0;
    std::thread runner([&] { machine.doRun(c); });
    {
        std::unique_lock lock(mutex);
        // Waits until the step is really running; a pause set earlier would keep the Connecting
        // step from being chosen at all.
        cv.wait(lock, [&] { return inside; });
    }
    machine.setPaused();   // takes the lock the step released
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    runner.join();
    EXPECT_TRUE(machine.isPaused());
    EXPECT_EQ(machine.getPhaseStep(), 0);
    machine.doRun(c);
    // The blocking step does not record itself, so this is the one entry in ran, and it shows that
    // the pause started at its own step 0.
    EXPECT_EQ(ran.back(), (Step{Paused, 0}));
}

// The thread is up for 250 ms before start and must not run a step in that time. Afterwards the
// step, which names itself as next, has to come round at least twice.
TEST(PhaseMachineThread, RunIdlesUntilStartAndEndsWhenExiting)
{
    std::atomic<bool> exiting{false};
    std::atomic<int> steps{0};
    KYVPhaseMachine machine(Startup, [&] { return exiting.load(); });
    machine.registerOnPhaseChange([] {});
    machine.registerWaitForApis([](int&) { return false; });
    KYVPhaseMachine::StepTable table;
    table[Startup][0] = [&] {
        ++steps;
        return Step{Startup, 0};
    };
    machine.registerSteps(table);
    std::thread thread([&] { machine.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(steps.load(), 0);
    machine.start();
    // An upper bound for a slow machine; the loop leaves as soon as two steps are counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (steps.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    exiting = true;
    thread.join();
    EXPECT_GE(steps.load(), 2);
}

// With a pass interval longer than any test only the events move the
// machine: the start, an awaited job's end (wakePass, as the server's
// triggers call it) and a setter.
TEST(PhaseMachineThread, AStartAJobsEndAndASetterBringThePassForward)
{
    std::atomic<bool> exiting{false};
    std::atomic<bool> busy{true};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Step> ran;
    int passes = 0;
    KYVPhaseMachine machine(
        Startup, [&] { return exiting.load(); }, std::chrono::hours(1));
    machine.registerOnPhaseChange([] {});
    // Counts the pass before answering, so a test can tell that a pass took place even when it ran
    // no step.
    machine.registerWaitForApis([&](int&) {
        {
            std::lock_guard lock(mutex);
            ++passes;
        }
        changed.notify_all();
        return busy.load();
    });
    const auto record = [&](Step self, Step next) {
        return [&, self, next] {
            {
                std::lock_guard lock(mutex);
                ran.push_back(self);
            }
            changed.notify_all();
            return next;
        };
    };
    KYVPhaseMachine::StepTable table;
    table[Startup][0] = record({Startup, 0}, {Startup, 1});
    table[Startup][1] = record({Startup, 1}, {Startup, 1});
    table[Connecting][0] = record({Connecting, 0}, {Connecting, 1});
    machine.registerSteps(table);
    // Waits until at least count steps are recorded and returns false after a minute, so a lost
    // wake-up shows as a failed test and not as an hour's wait.
    const auto ranBefore = [&](size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return ran.size() >= count; });
    };
    std::thread thread([&] { machine.run(); });

    // The start's pass finds the APIs busy and runs nothing; their end's does.
    machine.start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return passes == 1; }));
    }
    // Cleared before the wake-up, since a pass that still saw the APIs busy would go back to
    // waiting for an hour.
    busy = false;
    machine.wakePass();
    ASSERT_TRUE(ranBefore(1));
    // With an hour between passes, only the setter can bring the
    // Connecting step (a wake-up left from the start may run Startup's
    // second step first, which is no fault).
    machine.setConnecting();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::find(ran.begin(), ran.end(), Step{Connecting, 0}) != ran.end();
        }));
        EXPECT_EQ(ran.front(), (Step{Startup, 0}));
    }
    // Set before the wake-up for the same reason: the thread has to find the flag when it wakes,
    // or join would block.
    exiting = true;
    machine.wakePass();
    thread.join();
}

// The wait function asks for triggers by API id and reports true while an awaited one is set. Its
// counter belongs to the caller: it is 1 after the first busy answer here, and the two idle
// answers before that add nothing.
TEST(PendingApiWait, WaitsOnAwaitedTriggersAndLogsEveryThreeHundredPasses)
{
    int triggers[28] = {};
    auto wait = KYVPhaseMachine::makePendingApiWait([&](int id) { return triggers[id]; });
    int counter = 0;
    EXPECT_FALSE(wait(counter));
    triggers[2] = 1;   // not an awaited API
    EXPECT_FALSE(wait(counter));
    triggers[27] = 1;
    triggers[5] = 1;
    EXPECT_TRUE(wait(counter));
    EXPECT_EQ(counter, 1);
    // Stands for a long run of busy passes. The next call logs the pending API, 27 although 5 is
    // set too, and puts the counter back to 0 so that a new count begins.
    counter = 301;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wait(counter));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pending API, 27 sleeping"), std::string::npos) << out;
    EXPECT_EQ(counter, 0);
}

} // namespace

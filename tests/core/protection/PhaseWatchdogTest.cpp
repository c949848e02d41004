#include "support/ConsoleLogCapture.h"

#include "core/protection/PhaseWatchdog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The watchdog over a scripted phase machine: each tick is counted, not
// slept, and the run ends at the shutdown or after the given ticks.
struct ScriptedRun {
    std::function<phase(int tick)> phaseAt;
    bool vpnConnected = false;
    std::function<bool(int tick)> alive = [](int) { return false; };
    std::function<bool(int tick)> stateSent = [](int) { return false; };
    int maxTicks = 40000;
    // Rests outside the counted phases, as the server's watchdog does: a
    // rest ends early on the tick the script moves the phase.
    bool resting = false;

    int ticks = 0;
    int wakes = 0;
    int shutdowns = 0;
    int stateSends = 0;
    std::vector<int> sendTicks;
    int shutdownTick = 0;

    void go()
    {
        PhaseWatchdog::Hooks hooks;
        hooks.exiting = [this] { return ticks >= maxTicks; };
        hooks.tick = [this] {
            ++ticks;
            ++wakes;
        };
        if (resting) {
            hooks.rest = [this](int most) {
                const phase before = phaseAt(ticks);
                int waited = 1;
                while (waited < most && ticks + waited < maxTicks && phaseAt(ticks + waited) == before)
                    ++waited;
                ticks += waited;
                ++wakes;
                return waited;
            };
        }
        hooks.currentPhase = [this] { return phaseAt(ticks); };
        hooks.phaseName = [] { return std::string("Scripted"); };
        hooks.vpnConnected = [this] { return vpnConnected; };
        hooks.takeVpnStateSent = [this] { return stateSent(ticks); };
        hooks.takeConnectedAlive = [this] { return alive(ticks); };
        hooks.takePausedAlive = [this] { return alive(ticks); };
        hooks.sendVpnState = [this] {
            ++stateSends;
            sendTicks.push_back(ticks);
        };
        hooks.phaseMoved = hooks.sendVpnState;
        hooks.startShutdown = [this] {
            ++shutdowns;
            shutdownTick = ticks;
        };
        PhaseWatchdog(hooks).run();
    }
};

} // namespace

TEST(PhaseWatchdogTest, APhaseStuckPastItsLimitShutsTheServiceDownOnce)
{
    const struct {
        const char* what;
        phase stuck;
        int shutdownTick;
    } cases[] = {
        {"connecting", Connecting, 6001},
        {"connected without watch steps", Connected, 18001},
        {"paused without watch steps", Paused, 18001},
    };
    for (const auto& c : cases) {
        ScriptedRun run;
        run.phaseAt = [&](int) { return c.stuck; };
        ConsoleLogCapture log;
        run.go();
        EXPECT_EQ(run.shutdowns, 1) << c.what;
        EXPECT_EQ(run.shutdownTick, c.shutdownTick) << c.what;
        EXPECT_TRUE(log.contains("could not reach connected phase in time")) << c.what;
        EXPECT_TRUE(log.contains("restarting application")) << c.what;
    }
}

TEST(PhaseWatchdogTest, StartupWatchStepsAndAConnectedTunnelNeverShutDown)
{
    const struct {
        const char* what;
        std::function<phase(int)> phaseAt;
        bool vpnConnected;
        std::function<bool(int)> alive;
    } cases[] = {
        {"a long start-up", [](int) { return Startup; }, false, [](int) { return false; }},
        {"connected with a watch step each minute", [](int) { return Connected; }, false,
         [](int tick) { return tick % 600 == 0; }},
        // Start-up keeps the count at 0 and the limit as it was.
        {"connecting broken by start-up", [](int tick) { return tick % 5000 == 0 ? Startup : Connecting; }, false,
         [](int) { return false; }},
    };
    for (const auto& c : cases) {
        ScriptedRun run;
        run.phaseAt = c.phaseAt;
        run.vpnConnected = c.vpnConnected;
        run.alive = c.alive;
        run.go();
        EXPECT_EQ(run.shutdowns, 0) << c.what;
        EXPECT_EQ(run.ticks, run.maxTicks) << c.what;
    }

    ScriptedRun connected;
    connected.phaseAt = [](int) { return Connecting; };
    connected.vpnConnected = true;
    connected.maxTicks = 12500;
    ConsoleLogCapture log;
    connected.go();
    EXPECT_EQ(connected.shutdowns, 0);
    EXPECT_FALSE(log.contains("restarting application"));
    // A fresh count after each: at 6001 and at 12002.
    size_t lines = 0;
    const std::string line =
        "vpn is connected but still in connecting phase, something is terribly wrong but we can't fix it";
    for (size_t at = log.text().find(line); at != std::string::npos; at = log.text().find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST(PhaseWatchdogTest, TheStateIsResentOncePerPeriodInWhichNothingElseSentIt)
{
    ScriptedRun run;
    run.phaseAt = [](int) { return Startup; };
    run.maxTicks = 102 * 4;
    // Something else sent the state in the second period.
    run.stateSent = [](int tick) { return tick == 204; };
    run.go();
    EXPECT_EQ(run.stateSends, 3);

    ScriptedRun logged;
    logged.phaseAt = [](int) { return Startup; };
    logged.maxTicks = 102 * 32;
    ConsoleLogCapture log;
    logged.go();
    EXPECT_TRUE(log.contains("Current phase:Scripted"));
}

TEST(PhaseWatchdogTest, RestingOutsideTheCountedPhasesChangesNothingButTheWakes)
{
    const struct {
        const char* what;
        std::function<phase(int)> phaseAt;
        std::function<bool(int)> stateSent;
    } cases[] = {
        {"start-up throughout", [](int) { return Startup; }, [](int tick) { return tick == 204; }},
        {"start-up, then stuck connecting", [](int tick) { return tick < 1000 ? Startup : Connecting; },
         [](int) { return false; }},
        {"connecting broken by start-up", [](int tick) { return tick % 5000 < 50 ? Startup : Connecting; },
         [](int) { return false; }},
        {"paused after start-up", [](int tick) { return tick < 333 ? Startup : Paused; },
         [](int tick) { return tick % 700 == 0; }},
    };
    for (const auto& c : cases) {
        ScriptedRun ticking;
        ScriptedRun resting;
        resting.resting = true;
        for (ScriptedRun* run : {&ticking, &resting}) {
            run->phaseAt = c.phaseAt;
            run->stateSent = c.stateSent;
            run->go();
        }
        EXPECT_EQ(resting.stateSends, ticking.stateSends) << c.what;
        EXPECT_EQ(resting.shutdowns, ticking.shutdowns) << c.what;
        EXPECT_EQ(resting.shutdownTick, ticking.shutdownTick) << c.what;
        EXPECT_EQ(resting.ticks, ticking.ticks) << c.what;
    }

    ScriptedRun idle;
    idle.resting = true;
    idle.phaseAt = [](int) { return Startup; };
    idle.maxTicks = 102 * 10;
    idle.go();
    EXPECT_EQ(idle.stateSends, 10);
    EXPECT_LE(idle.wakes, 11);
}

// Each move of the phase sends the state on the tick that sees it, resting
// or ticking; the period's own send follows as ever, and is not doubled on
// the tick of a move.
TEST(PhaseWatchdogTest, EveryMoveOfThePhaseSendsTheStateAtOnce)
{
    for (const bool resting : {false, true}) {
        ScriptedRun run;
        run.resting = resting;
        run.phaseAt = [](int tick) { return tick < 40 ? Startup : tick < 102 ? Connecting
                                         : tick < 300                        ? Connected
                                                                             : Paused; };
        run.alive = [](int) { return true; };
        run.maxTicks = 320;
        run.go();
        EXPECT_EQ(run.sendTicks, (std::vector<int>{40, 102, 204, 300, 306})) << resting;
    }
}

// The limits are deadlines: a resting watchdog wakes at the period's ends
// and at the limit itself, not at every tick, and shuts down on the same
// tick as a ticking one; watch steps it learns of at a rest's end keep a
// connected tunnel up.
TEST(PhaseWatchdogTest, TheLimitsAreWaitedAsDeadlines)
{
    const struct {
        const char* what;
        phase stuck;
        int shutdownTick;
    } cases[] = {
        {"connecting", Connecting, 6001},
        {"connected without watch steps", Connected, 18001},
        {"paused without watch steps", Paused, 18001},
    };
    for (const auto& c : cases) {
        ScriptedRun run;
        run.resting = true;
        run.phaseAt = [&](int) { return c.stuck; };
        ConsoleLogCapture log;
        run.go();
        EXPECT_EQ(run.shutdowns, 1) << c.what;
        EXPECT_EQ(run.shutdownTick, c.shutdownTick) << c.what;
        EXPECT_LE(run.wakes, c.shutdownTick / PhaseWatchdog::kPeriodTicks + 2) << c.what;
        EXPECT_TRUE(log.contains("restarting application")) << c.what;
    }

    for (const phase kept : {Connected, Paused}) {
        ScriptedRun run;
        run.resting = true;
        run.phaseAt = [kept](int) { return kept; };
        // A watch step each minute raises the flag; the watchdog takes it
        // whenever it looks.
        run.alive = [taken = 0](int tick) mutable {
            const bool raised = tick / 600 > taken / 600;
            taken = tick;
            return raised;
        };
        run.go();
        EXPECT_EQ(run.shutdowns, 0) << kept;
        EXPECT_EQ(run.ticks, run.maxTicks) << kept;
        EXPECT_LE(run.wakes, run.maxTicks / PhaseWatchdog::kPeriodTicks + 2) << kept;
    }
}

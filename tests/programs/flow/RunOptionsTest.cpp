// ./run's options: --no-gui leaves the desktop step out, saying so, and an
// option it does not know stops it before anything runs.
#include "support/KyvsimRun.h"
#include "support/RunScript.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(RunOptions, NoGuiSkipsTheDesktopStepAndAnUnknownOptionStopsTheRun)
{
    SimRootGuard root;
    const RunScript skipped = RunScript::run("desktop", 300, "--no-gui");
    ASSERT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_EQ(skipped.stepLine(7), "7. desktop program skipped: --no-gui") << skipped.output;

    // The unknown option comes second, so a valid one before it must not let the run begin.
    const RunScript refused = RunScript::run("desktop", 300, "--no-gui --gui");
    EXPECT_EQ(refused.status, 2) << refused.output;
    // Compared whole: a single step line printed before the refusal would fail it.
    EXPECT_EQ(refused.output, "usage: ./run [--no-gui] | --stop | --help\n");
}

TEST(RunOptions, StopEndsWhatARunLeftRunningOnItsRoot)
{
    SimRootGuard root;
    setenv("KYV_RUN_UNTIL", "2", 1);
    const RunScript started = RunScript::run("main");
    // Cleared before the assertions, since a failed one returns from the test and would leave the
    // limit set for later runs in this process.
    unsetenv("KYV_RUN_UNTIL");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_NE(started.stepLine(2), "") << started.output;
    // Proves there is something to stop. Without it, the checks after --stop could pass on a run
    // that had started no service.
    ASSERT_NE(runKyvsim({"svc", "query", "KYV Connect"}).find("RUNNING"), std::string::npos);

    const RunScript stopped = RunScript::run("main", 300, "--stop");
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    for (const char* service : {"KYV Updater", "KYV Watchdog", "KYV Connect", "KYVAgentV2"}) {
        const std::string state = runKyvsim({"svc", "query", service});
        // An empty answer passes too, as only KYV Connect was seen running before the stop.
        EXPECT_TRUE(state.empty() || state.find("STOPPED") != std::string::npos) << service << ": " << state;
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("KYV_SIM_ROOT")) + "/host/backend.json"));
    EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("KYV_SIM_ROOT")) + "/host/gateway.json"));
    // Nothing left to stop is no failure.
    EXPECT_EQ(RunScript::run("main", 300, "--stop").status, 0);
    stopWhatTheRunStarted();
}

// ./run's watchdog step on a root of its own: the core frozen, ended by the
// watchdog on the services' fast clock, and a new core that answers.
#include "support/KyvsimRun.h"
#include "support/RunScript.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

// Whatever a failed run left running goes (the run lets a frozen core go).
struct StepLeftovers {
    ~StepLeftovers()
    {
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        for (const char* service : {"KYV Updater", "KYV Watchdog", "KYV Connect"})
            runKyvsim({"svc", "stop", service});
        unsetenv("KYV_SIM_ACCOUNT");
    }
};

} // namespace

TEST(RunWatchdogStep, EndsTheFrozenCoreWhichRunsAgain)
{
    SimRootGuard root;
    StepLeftovers leftovers;
    const RunScript run = RunScript::run("watchdog");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string line = run.stepLine(8);
    EXPECT_TRUE(std::regex_search(line, std::regex("^8\\. watchdog \\(services' clock x10\\): core pid ([0-9]+) frozen; "
                                                   "the watchdog found it silent \\([1-9][0-9]* restarts? for silence\\), "
                                                   "the watchdog ended it after its stop limit, and restarted its "
                                                   "service: pid [0-9]+ answers \"phase [0-9]+ \\([A-Za-z]+\\) step [0-9]+ "
                                                   "state [0-9]+ \\([A-Za-z ]+\\)\"; clock back to x1, services stopped; [1-9][0-9]* logs decrypted, none "
                                                   "holds one of [0-9]+ secrets$")))
        << run.output;
    // Later programs of the root start on the normal clock.
    EXPECT_NE(runKyvsim({"os"}).find("clock_rate"), std::string::npos);
    EXPECT_EQ(runKyvsim({"os"}).find("clock_rate=10"), std::string::npos) << runKyvsim({"os"});
}

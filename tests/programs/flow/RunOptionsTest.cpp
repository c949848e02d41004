// ./run's options: --no-gui leaves the desktop step out, saying so, and an
// option it does not know stops it before anything runs.
#include "support/RunScript.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <string>

TEST(RunOptions, NoGuiSkipsTheDesktopStepAndAnUnknownOptionStopsTheRun)
{
    SimRootGuard root;
    const RunScript skipped = RunScript::run("desktop", 300, "--no-gui");
    ASSERT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_EQ(skipped.stepLine(7), "7. desktop program skipped: --no-gui") << skipped.output;

    const RunScript refused = RunScript::run("desktop", 300, "--no-gui --gui");
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(refused.output, "usage: ./run [--no-gui]\n");
}

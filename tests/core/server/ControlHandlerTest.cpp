/*
 * Calls the service control handler directly and checks its two traces: the static stop flags of
 * CoreService and the lines in servicelog.txt. Both the flags and the current folder belong to the
 * whole process, so the fixture sets them before a test and puts them back afterwards.
 */
#include "support/SimRootGuard.h"

#include "core/server/CoreService.h"
#include "platform/services/ServiceControlManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using SCM = kyv::platform::ServiceControlManager;

// The handler writes its service log into the current folder.
class ControlHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(root.root());
        CoreService::stopRequested = 0;
        CoreService::finish = 0;
    }
    void TearDown() override
    {
        // TearDown runs before the root member is destroyed, so the process has left the simulated
        // root by the time the guard ends.
        std::filesystem::current_path(previous);
        CoreService::stopRequested = 0;
        CoreService::finish = 0;
    }
    std::string serviceLog() const
    {
        std::ifstream in(root.root() / "servicelog.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    SimRootGuard root;
    std::filesystem::path previous;
};

TEST_F(ControlHandlerTest, SystemShutdownStopsTheCoreLikeAStop)
{
    for (uint32_t control : {SCM::kControlShutdown, SCM::kControlStop}) {
        // Cleared in each round, or the flags set by the first control would let the second pass
        // without doing anything.
        CoreService::stopRequested = 0;
        CoreService::finish = 0;
        EXPECT_EQ(CoreService::serviceControlHandler(control, 0, nullptr), 0u);
        EXPECT_EQ(CoreService::stopRequested, 1) << control;
        EXPECT_EQ(CoreService::finish, 1) << control;
    }
    EXPECT_NE(serviceLog().find("Stop or shutdown requested, stopping core."), std::string::npos);
}

TEST_F(ControlHandlerTest, OtherControlsOnlyLeaveTheirServiceLogLines)
{
    for (uint32_t control : {SCM::kControlInterrogate, 11u, 2u}) {
        EXPECT_EQ(CoreService::serviceControlHandler(control, 0, nullptr), 0u);
        // A zero return alone would not tell these controls from a stop, which returns 0 as well;
        // the flag does.
        EXPECT_EQ(CoreService::finish, 0) << control;
    }
    const std::string log = serviceLog();
    // The handler runs inside the test process, so the logged pid is the test's own.
    EXPECT_NE(log.find(": pid: " + std::to_string(::getpid()) + " version: 5.6.19\n"), std::string::npos);
    EXPECT_NE(log.find("Got a device event notification"), std::string::npos);
}

} // namespace

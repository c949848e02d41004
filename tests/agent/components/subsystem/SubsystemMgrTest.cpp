#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/AgentLogCapture.h"
#include "support/SimRootGuard.h"
#include "support/FakeComponent.h"
#include "agent/components/subsystem/SubsystemMgr.h"

using namespace kyv::agent;
using namespace std::chrono_literals;
using agent_bus_test::FakeComponent;
using agent_bus_test::Journal;
using subsystem::SubsystemMgr;

namespace {

class SubsystemMgrTest : public ::testing::Test {
protected:
    SimRootGuard root;
    AgentLogCapture logs;
    agent_bus_test::FakeComponents components;
    Journal& journal = components.journal;
    std::vector<std::shared_ptr<FakeComponent>>& fakes = components.fakes;

    auto make(std::initializer_list<std::pair<const char*, bool>> specs) { return components.make(specs); }
};

// Where every component stops when asked, the wait is only a bound on a
// broken stop: it never decides the result, however busy the machine.
constexpr auto kNeverReached = 30s;

TEST_F(SubsystemMgrTest, StartsInOrderAndStopsInReverse)
{
    SubsystemMgr mgr(kNeverReached);
    auto ctx = Context::withCancel(Context::background());
    ASSERT_FALSE(mgr.Start(ctx.first, make({{"one", false}, {"two", false}, {"three", false}})));
    EXPECT_FALSE(mgr.Stop());
    EXPECT_EQ(journal.all(), (std::vector<std::string>{"start one", "start two", "start three", "stop three", "stop two", "stop one"}));
    // The watchers report the shutdowns; which of them reports first is not fixed.
    auto monitorCtx = Context::withTimeout(Context::background(), 30s);
    const std::string reported = mgr.Monitor(monitorCtx.first).text();
    const std::set<std::string> any = {"subsystem returning: subsystem shutdown: one",
                                       "subsystem returning: subsystem shutdown: two",
                                       "subsystem returning: subsystem shutdown: three"};
    EXPECT_TRUE(any.count(reported)) << reported;
}

TEST_F(SubsystemMgrTest, StopNamesTheComponentsThatOverranTheirWait)
{
    // The one that stops when asked has the whole wait to do so.
    SubsystemMgr mgr(2s);
    auto ctx = Context::withCancel(Context::background());
    ASSERT_FALSE(mgr.Start(ctx.first, make({{"first", true}, {"second", false}, {"third", true}})));
    auto before = std::chrono::steady_clock::now();
    Error err = mgr.Stop();
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(err.text(), "stopping subsystems failed due to timeout: third: first");
    EXPECT_GE(took, 4s);
    // Every component was asked to stop, the later-started first.
    EXPECT_EQ(journal.all(), (std::vector<std::string>{"start first", "start second", "start third", "stop third", "stop second", "stop first"}));
}

TEST_F(SubsystemMgrTest, AFailedStartNamesTheComponentAndLeavesTheEarlierRunning)
{
    SubsystemMgr mgr(kNeverReached);
    auto list = make({{"one", false}, {"two", false}});
    auto bad = std::make_shared<FakeComponent>("three", journal, false, Error::make("port in use"));
    list.push_back(bad);
    fakes.push_back(bad);
    fakes.push_back(std::make_shared<FakeComponent>("four", journal));
    list.push_back(fakes.back());
    auto ctx = Context::withCancel(Context::background());

    Error err = mgr.Start(ctx.first, list);
    EXPECT_EQ(err.text(), "failed to to start subsystem: three: port in use");
    EXPECT_EQ(journal.all(), (std::vector<std::string>{"start one", "start two"}));
    EXPECT_TRUE(bad->context()->done());
    EXPECT_FALSE(fakes[0]->context()->done());
    EXPECT_FALSE(fakes[1]->context()->done());
}

TEST_F(SubsystemMgrTest, AComponentEndingOnItsOwnIsReported)
{
    SubsystemMgr mgr(kNeverReached);
    auto ctx = Context::withCancel(Context::background());
    ASSERT_FALSE(mgr.Start(ctx.first, make({{"networkmonitor", false}, {"Hermes", false}})));
    fakes[1]->endOnItsOwn();

    Error err = mgr.Monitor(Context::background());
    EXPECT_EQ(err.text(), "subsystem returning: subsystem exited: Hermes");
    // Its watcher cancelled its context; the other one runs on.
    EXPECT_TRUE(fakes[1]->context()->done());
    EXPECT_FALSE(fakes[0]->context()->done());
    // An ended component is not waited for again: a wait would end in the
    // time-out error.
    EXPECT_FALSE(mgr.Stop());
}

TEST_F(SubsystemMgrTest, AnEmptyListStartsAndStopsAndMonitorWaitsForItsContext)
{
    SubsystemMgr mgr;
    EXPECT_FALSE(mgr.Start(Context::background(), {}));
    EXPECT_FALSE(mgr.Stop());
    auto before = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    EXPECT_FALSE(mgr.Monitor(ctx));
    EXPECT_TRUE(ctx->done());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

} // namespace

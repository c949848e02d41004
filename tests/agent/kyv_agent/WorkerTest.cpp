/*
 * Runs worker::runWorker over fake components and checks start and stop order, the returned Error
 * and the log. In most tests the worker blocks in its own thread while the test cancels the
 * context or ends a component, then joins before looking at results. Short sleeps give the
 * components time to start before that trigger.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/FakeComponent.h"
#include "support/AgentLogCapture.h"
#include "agent/kyv_agent/Worker.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace std::chrono_literals;
using agent_bus_test::FakeComponent;

namespace {

class WorkerTest : public ::testing::Test {
protected:
    SimRootGuard root;
    AgentLogCapture logs;
    agent_bus_test::FakeComponents components;
    // An hour between heartbeats keeps them out of the short tests, some of which require that
    // none is logged.
    worker::WorkerTiming timing{std::chrono::hours(1), 100ms};
    // The first half is the context given to the worker; calling the second cancels it.
    std::pair<ContextPtr, CancelFunc> ctx = Context::withCancel(Context::background());
};

TEST_F(WorkerTest, ACancelledWorkerStopsTheComponentsInReverseOrder)
{
    auto list = components.make({{"networkmonitor", false}, {"Hermes", false}, {"SentrelLiaison", false}});
    // Starts as a failure, so the check below passes only if the worker really returned and stored
    // a clean result.
    Error ended = Error::make("not returned");
    std::thread worker([&] { ended = worker::runWorker(ctx.first, list, timing); });
    std::this_thread::sleep_for(50ms);
    ctx.second();
    worker.join();
    EXPECT_FALSE(ended) << "a cancelled worker ended cleanly";

    EXPECT_EQ(components.journal.all(),
              (std::vector<std::string>{"start networkmonitor", "start Hermes", "start SentrelLiaison",
                                        "stop SentrelLiaison", "stop Hermes", "stop networkmonitor"}));
    // The two messages are added together, so either may report the end, but exactly one line
    // must.
    EXPECT_EQ(logs.count("worker cancelled") + logs.count("subsystem exit\""), 1);
    EXPECT_EQ(logs.count("subsystem stop failure"), 0);
    EXPECT_EQ(logs.count("Heartbeat"), 0);
}

TEST_F(WorkerTest, AComponentEndingOnItsOwnEndsTheWorker)
{
    auto list = components.make({{"networkmonitor", false}, {"Hermes", false}});
    Error ended;
    std::thread worker([&] { ended = worker::runWorker(ctx.first, list, timing); });
    std::this_thread::sleep_for(50ms);
    // The fakes are indexed in the order they were made, so this ends networkmonitor.
    components.fakes[0]->endOnItsOwn();
    worker.join();
    EXPECT_NE(ended.text().find("subsystem exited: networkmonitor"), std::string::npos) << ended.text();

    EXPECT_EQ(logs.count("subsystem exited: networkmonitor"), 1);
    EXPECT_EQ(logs.count("msg=\"subsystem exit\""), 1);
    // The other component was cancelled although the caller's context was not, so components run
    // under a context that the worker can cancel separately.
    EXPECT_TRUE(components.fakes[1]->context()->done());
    EXPECT_FALSE(ctx.first->done());
}

TEST_F(WorkerTest, AHungComponentIsNamedInTheStopFailure)
{
    // The flag makes this component hang when stopped. The failure must name it and leave out
    // Hermes, which did stop.
    auto list = components.make({{"networkmonitor", true}, {"Hermes", false}});
    std::thread worker([&] { worker::runWorker(ctx.first, list, timing); });
    std::this_thread::sleep_for(50ms);
    ctx.second();
    worker.join();
    EXPECT_EQ(logs.count("subsystem stop failure"), 1);
    EXPECT_EQ(logs.count("stopping subsystems failed due to timeout: networkmonitor"), 1);
}

TEST_F(WorkerTest, HeartbeatsWhileNothingHappens)
{
    timing.heartbeat = 40ms;
    auto list = components.make({{"networkmonitor", false}});
    std::thread worker([&] { worker::runWorker(ctx.first, list, timing); });
    std::this_thread::sleep_for(150ms);
    ctx.second();
    worker.join();
    // At 40 ms apart, about three beats fit in 150 ms (40, 80 and 120). The range of 2 to 4
    // absorbs scheduling delays.
    int beats = logs.count("msg=Heartbeat");
    EXPECT_GE(beats, 2);
    EXPECT_LE(beats, 4);
}

TEST_F(WorkerTest, AFailedStartReturnsAtOnceAndLeavesTheEarlierRunning)
{
    auto list = components.make({{"networkmonitor", false}, {"Hermes", false}});
    auto bad = components.add(
        std::make_shared<FakeComponent>("SentrelLiaison", components.journal, false, Error::make("no port")));
    list.push_back(bad);
    // Called directly without a thread, because a failed start returns at once and does not wait
    // for cancellation.
    EXPECT_TRUE(worker::runWorker(ctx.first, list, timing));

    EXPECT_EQ(logs.count("subsystems failed to start exiting"), 1);
    EXPECT_EQ(logs.count("failed to to start subsystem: SentrelLiaison: no port"), 1);
    EXPECT_EQ(logs.count("Heartbeat"), 0);
    // Components that had already started are not cancelled by the failure, so whoever calls
    // runWorker still has them running.
    EXPECT_FALSE(components.fakes[0]->context()->done());
    EXPECT_FALSE(components.fakes[1]->context()->done());
}

TEST_F(WorkerTest, TheBannerOfAnUnknownCommitIsTheVersionLine)
{
    worker::initAgent();
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("initAgent: Starting version 0.6.19"), std::string::npos);
    EXPECT_NE(lines.back().find("initAgent: User-Agent Mozilla/5.0 (Windows NT 10.0; Win64; "), std::string::npos)
        << lines.back();
}

} // namespace

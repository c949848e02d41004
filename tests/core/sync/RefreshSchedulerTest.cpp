#include "JobFixture.h"

#include "core/sync/PollTimeTable.h"
#include "core/sync/RefreshScheduler.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace jobtest;
using ::testing::HasSubstr;

namespace {

class RefreshSchedulerTest : public JobFixture {
protected:
    RefreshScheduler makeScheduler()
    {
        RefreshScheduler::Hooks hooks;
        hooks.trigger = env.trigger;
        hooks.udid = env.udid;
        hooks.initialized = [] { return true; };
        hooks.pollTime = [this](const std::string& name) { return table.get(name); };
        hooks.finishWaitMs = 0;
        return RefreshScheduler(hooks);
    }
    void idleAll()
    {
        for (auto& trigger : triggers)
            trigger.set(0);
    }
    void stampAll()
    {
        for (auto& trigger : triggers)
            trigger.updateTime();
    }

    PollTimeTable table;
};

TEST_F(RefreshSchedulerTest, NeverRunApisFireAtOnceAndFreshOnesWaitForTheirPollTime)
{
    RefreshScheduler scheduler = makeScheduler();
    ASSERT_TRUE(scheduler.pass());
    for (const auto& entry : RefreshScheduler::kTable)
        EXPECT_EQ(triggers[entry.id].get(), 1) << entry.name;
    EXPECT_EQ(triggers[Ovpn].get(), 0);

    stampAll();
    idleAll();
    scheduler.pass();
    // random() is 0: each pass adds 1 second to the poll time.
    fakeNow += 300;
    scheduler.pass();
    EXPECT_EQ(triggers[Home].get(), 0);
    fakeNow += 2;
    scheduler.pass();
    EXPECT_EQ(triggers[Home].get(), 1);
    EXPECT_EQ(triggers[Subscription].get(), 1);
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_EQ(scheduler.failures(Home), 0u);
}

TEST_F(RefreshSchedulerTest, FailedRunsBackOffInsteadOfFiringAtEveryPass)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/testRoute", TestBackend::Reply{503, ""});
    ApiJob::Spec spec;
    spec.id = Home;
    spec.method = "testJob";
    spec.category = "testJob";
    spec.route = "testRoute";
    spec.needsVerified = false;
    ApiJob job(spec, env);
    stampAll();
    triggers[Home].resetTime();
    RefreshScheduler scheduler = makeScheduler();

    auto passAndServe = [&] {
        scheduler.pass();
        if (triggers[Home].get() == 1)
            job.runOnce();
        scheduler.pass();
    };
    for (int second = 0; second < 200; ++second) {
        passAndServe();
        fakeNow += 1;
    }
    // Back-offs of 5, 10, 20, 40, 80 seconds, each plus the pass's 1 second.
    const size_t asked = bridge->requests().size();
    EXPECT_GE(asked, 5u);
    EXPECT_LE(asked, 6u);
    EXPECT_EQ(scheduler.failures(Home), asked);
    EXPECT_EQ(RefreshScheduler::backoffSeconds(1, 300), 5);
    EXPECT_EQ(RefreshScheduler::backoffSeconds(4, 300), 40);
    EXPECT_EQ(RefreshScheduler::backoffSeconds(20, 300), 300);
}

// Between passes the scheduler rests until the next API is due, its poll
// time or its back-off, not a fixed step.
TEST_F(RefreshSchedulerTest, RestsUntilTheNextApiFallsDue)
{
    RefreshScheduler scheduler = makeScheduler();
    stampAll();
    // random() is 0: the pass's extra is 1 second. Home (300 s) is due in
    // the first second more than 301 seconds past its stamp.
    fakeNow += 297;
    ASSERT_TRUE(scheduler.pass());
    EXPECT_EQ(triggers[Home].get(), 0);
    EXPECT_FALSE(scheduler.rest());
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.back(), std::chrono::seconds(5));

    // Far from any poll time the rest is capped, for the calendar's jumps.
    fakeNow -= 200;
    scheduler.pass();
    scheduler.rest();
    EXPECT_EQ(sleeps.back(), RefreshScheduler::kLongestRest);

    // After a failed run the back-off counts from the attempt.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/testRoute", TestBackend::Reply{503, ""});
    ApiJob::Spec spec;
    spec.id = Home;
    spec.method = "testJob";
    spec.category = "testJob";
    spec.route = "testRoute";
    spec.needsVerified = false;
    ApiJob job(spec, env);
    triggers[Home].resetTime();
    scheduler.pass();
    ASSERT_EQ(triggers[Home].get(), 1);
    job.runOnce();
    scheduler.pass();
    ASSERT_EQ(scheduler.failures(Home), 1u);
    scheduler.rest();
    EXPECT_EQ(sleeps.back(), std::chrono::seconds(RefreshScheduler::kFirstBackoffSeconds + 1 + 1));
    // A due API is not rested for.
    fakeNow += RefreshScheduler::kFirstBackoffSeconds + 2;
    const size_t before = sleeps.size();
    EXPECT_FALSE(scheduler.rest());
    EXPECT_EQ(sleeps.size(), before);
}

// A change of any trigger ends the rest at once, however far the next poll
// time is: a job that ended, a stamp reset by the phase steps; also a change
// that came between the pass and the rest.
TEST_F(RefreshSchedulerTest, AChangedTriggerEndsTheRest)
{
    // Real waits: the test's sleeper would not wait at all.
    JobTiming::reset();
    RefreshScheduler scheduler = makeScheduler();
    stampAll();
    idleAll();
    const struct {
        const char* what;
        std::function<void()> change;
        bool beforeTheRest;
    } cases[] = {
        {"a stamp reset", [this] { triggers[Home].resetTime(); }, false},
        {"a job that ended", [this] { triggers[Identity].set(0); }, false},
        {"a stamp renewed", [this] { triggers[Update].updateTime(); }, false},
        {"a change before the rest", [this] { triggers[Analyzers].resetTime(); }, true},
    };
    for (const auto& c : cases) {
        stampAll();
        ASSERT_TRUE(scheduler.pass()) << c.what;
        std::thread changer;
        if (c.beforeTheRest)
            c.change();
        else
            changer = std::thread(c.change);
        EXPECT_TRUE(scheduler.rest()) << c.what;
        if (changer.joinable())
            changer.join();
    }
}

TEST_F(RefreshSchedulerTest, WithoutUdidLogsItsPreconditionRarely)
{
    udid.clear();
    RefreshScheduler scheduler = makeScheduler();
    for (int i = 0; i < 601; ++i)
        EXPECT_FALSE(scheduler.pass());
    EXPECT_EQ(triggers[Home].get(), 0);
    EXPECT_EQ(count(logText(), "refreshAPIS: precondition failure"), 2u);
}

TEST(PollTimeTableTest, OnlyPositiveIntegersOfExistingRowsChange)
{
    PollTimeTable table;
    json_object* document = json_tokener_parse(
        "{\"home\":120,\"lzt\":\"60\",\"update\":0,\"conCerts\":-5,\"identity\":12.5,\"users\":7}");
    table.apply(document);
    json_object_put(document);
    const auto rows = table.rows();
    EXPECT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows.at("home"), 120);
    EXPECT_EQ(rows.at("lzt"), 600);
    EXPECT_EQ(rows.at("update"), 3600);
    EXPECT_EQ(rows.at("conCerts"), 1800);
    EXPECT_EQ(rows.at("identity"), 300);
    EXPECT_EQ(rows.count("users"), 0u);
    EXPECT_EQ(table.get("users"), 0);
}

} // namespace

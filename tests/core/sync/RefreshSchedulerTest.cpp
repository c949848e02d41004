#include "JobFixture.h"

#include "core/sync/PollTimeTable.h"
#include "core/sync/RefreshScheduler.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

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

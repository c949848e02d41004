/*
 * Checks which filter lists the tunnel job stores in the policy and when it has the firewall rules
 * rebuilt. The job posts the interface parameters, puts the reply's lists into the fixture's
 * TunnelPolicy and calls the reload hook if a rebuild is due. That hook records an effect and
 * rebuilds() counts the recorded effects, so the expected numbers are running totals over a test,
 * not counts per pass.
 */
#include "FilterJobFixture.h"

#include "core/protection/TunnelPolicy.h"
#include "core/sync/TunnelWfpJob.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The deny list is deliberately out of text order, which makes the ordering of the stored list
// visible.
const char* kFull = R"({"tunnelPermitFilters":["10.1.0.0/16"],"tunnelDenyFilters":["10.0.0.0/8","0.0.0.0/0"],)"
                    R"("adapterDenyFilters":["172.16.0.0/12"]})";

class TunnelWfpJobTest : public FilterJobFixture {
protected:
    TunnelWfpJob makeJob()
    {
        TunnelWfpJob::Hooks hooks;
        // Builds the form at each call from the same parameters as the tests do, so the body sent
        // can be compared with params->build(false) as a whole.
        hooks.interfaceParams = [this] { return params->build(false); };
        hooks.reloadTunnelFirewallRules = [this] { effect("reload"); };
        return TunnelWfpJob(env, policy, hooks);
    }
    void pass(TunnelWfpJob& job)
    {
        triggers[TunnelWfp].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    size_t rebuilds() { return recordedEffects().size(); }

    TunnelPolicy policy;
};

// The running total of rebuilds over the five replies is 1, 1, 2, 3, 4. Only the second pass adds
// none, because it brings the same three complete lists again.
TEST_F(TunnelWfpJobTest, ListsAreStoredAndAMissingOrMistypedListAlwaysRebuilds)
{
    backend.route("POST", "/v1/agent/tunnelWFP",
                  std::vector<TestBackend::Reply>{
                      {200, kFull},
                      {200, kFull},
                      {200, R"({"tunnelPermitFilters":["10.1.0.0/16"],"tunnelDenyFilters":{"0":"10.0.0.0/8"},)"
                            R"("adapterDenyFilters":["172.16.0.0/12"]})"},
                      {200, "{}"},
                      {200, "{}"}});
    const std::string form = params->build(false);
    TunnelWfpJob job = makeJob();
    pass(job);
    const auto sent = posts(backend, "/v1/agent/tunnelWFP");
    ASSERT_EQ(sent.size(), 1u);
    expectStandardHeaders(sent[0]);
    EXPECT_EQ(sent[0].body, form);
    TunnelPolicy::Snapshot stored = policy.snapshot();
    EXPECT_THAT(stored.permit, ElementsAre("10.1.0.0/16"));
    EXPECT_THAT(stored.deny, ElementsAre("0.0.0.0/0", "10.0.0.0/8"));
    EXPECT_THAT(stored.lanAdapterDeny, ElementsAre("172.16.0.0/12"));
    EXPECT_EQ(rebuilds(), 1u);
    EXPECT_EQ(triggers[TunnelWfp].get(), 0);
    EXPECT_FALSE(triggers[TunnelWfp].isOlderThan(10));

    pass(job);
    EXPECT_EQ(rebuilds(), 1u);

    // The deny list as an object: emptied, and rebuilt.
    pass(job);
    stored = policy.snapshot();
    EXPECT_TRUE(stored.deny.empty());
    EXPECT_THAT(stored.permit, ElementsAre("10.1.0.0/16"));
    EXPECT_EQ(rebuilds(), 2u);

    // {}: all three emptied, and rebuilt at every pass.
    pass(job);
    // Nothing changes in the stored lists this time, yet it rebuilds: a missing list counts as a
    // reason by itself.
    pass(job);
    stored = policy.snapshot();
    EXPECT_TRUE(stored.permit.empty() && stored.deny.empty() && stored.lanAdapterDeny.empty());
    EXPECT_EQ(rebuilds(), 4u);

    const std::string text = logText();
    EXPECT_EQ(count(text, "Debug: <<<< Got tunnel wfp data."), 5u);
    EXPECT_EQ(count(text, "Debug: <<<< reloading tunnel wfp data."), 4u);
    EXPECT_THAT(text, HasSubstr("Debug: getTunnelWFP: >>>> Fetching API tunnelwfp"));
    EXPECT_THAT(text, HasSubstr("DDOS:getTunnelWFP:SUCCESS:call tavrin"));
}

TEST_F(TunnelWfpJobTest, ABridge401LeavesVerificationAloneADirectOneDoesNot)
{
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/tunnelWFP", std::vector<TestBackend::Reply>{{401, "no"}, {200, kFull}});
    const std::string form = params->build(false);
    TunnelWfpJob job = makeJob();
    pass(job);
    EXPECT_FALSE(verifyFailed);
    EXPECT_TRUE(noticesWith(6).empty());
    // A refused request leaves the trigger without a fresh stamp, over the bridge as well as
    // directly.
    EXPECT_TRUE(triggers[TunnelWfp].isOlderThan(10));
    pass(job);
    const auto bridged = bridge->requests();
    ASSERT_EQ(bridged.size(), 2u);
    EXPECT_EQ(bridged[1].body, form);
    EXPECT_EQ(rebuilds(), 1u);

    // Sends the next pass to the back end directly, at the address from the tunnelWFPUrl setting,
    // in which %s marks the place of the host.
    VTSettings::saveSetting("heartbeatSucceeded", "0");
    VTSettings::saveSetting("tunnelWFPUrl", "https://%s/custom/tunnelWFP");
    backend.route("POST", "/custom/tunnelWFP", TestBackend::Reply{401, "no"});
    // The successful second pass has just set the stamp. Moving the clock by 100 takes it past the
    // limit of 10, so the check below can tell that the refused pass did not renew it.
    fakeNow += 100;
    pass(job);
    EXPECT_TRUE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    EXPECT_EQ(posts(backend, "/custom/tunnelWFP").size(), 1u);
    EXPECT_TRUE(triggers[TunnelWfp].isOlderThan(10));
    // The refusal keeps the lists from the last good reply and causes no rebuild.
    EXPECT_THAT(policy.snapshot().permit, ElementsAre("10.1.0.0/16"));
    EXPECT_EQ(rebuilds(), 1u);

    const std::string text = logText();
    EXPECT_EQ(count(text, "DDOS:getTunnelWFP:FAIL:call kyvagentv2"), 1u);
    EXPECT_EQ(count(text, "DDOS:getTunnelWFP:FAIL:call tavrin"), 1u);
}

} // namespace

/*
 * Runs LanZeroTrustJob one pass at a time against a scripted back end and a scripted bridge, and
 * checks what a reply does to the policy, the flags, the trigger and the log. A pass sets the
 * trigger and calls runOnce; the job posts the interface parameters, reads the JSON and works on
 * the fixture's flags through hooks. Firewall work is recorded by name instead of being done, so
 * the tests can count rebuilds. Two outcomes are told apart throughout: the trigger's value says
 * whether another pass is due, its age whether the pass was stamped as done.
 */
#include "FilterJobFixture.h"

#include "core/protection/LztPolicy.h"
#include "core/sync/FilterLists.h"
#include "core/sync/LanZeroTrustJob.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The filters are replaced by the apply itself, in one transaction: no
// removal of its own leaves the network without them in between.
const std::vector<std::string> kRebuild = {"removeLZTRoutes", "addZeroTrustFirewallRules"};

// Ports come as numbers, as strings and as a range, since the job has to read all three forms. The
// blocked ranges are spread over two adapters and end up in one list.
const char* kDocument = R"({
    "canDisable": true,
    "enabled": true,
    "adapterFilters": [
        {"adapterCIDR": "192.168.1.0/24", "blockedCIDRs": ["192.168.1.0/24", "10.20.0.0/16"]},
        {"adapterCIDR": "10.4.0.0/16", "blockedCIDRs": ["10.4.0.0/16"]}
    ],
    "tunnelFilters": ["172.16.0.0/12"],
    "inboundPortFilters": {"192.168.1.0/24": {"tcp": ["3389"]}},
    "outboundPortFilters": {"192.168.1.5/32": {"tcp": [80, "443"], "udp": ["5000-5002"]}}
})";

// The server's LAN zero trust state as the job sees it: the user's pause,
// the stored permissions and the status the front end receives.
class LanZeroTrustJobTest : public FilterJobFixture {
protected:
    // The hooks capture this fixture by pointer, so a job must not outlive the test that made it.
    // The setters return whether the value changed: exchange hands back the old value, so setting
    // true over false gives true, and setting true again gives false.
    LanZeroTrustJob makeJob()
    {
        LanZeroTrustJob::Hooks hooks;
        hooks.interfaceParams = [this] { return params->build(false); };
        hooks.setLztCanDisable = [this](bool value) { return canDisable.exchange(value) != value; };
        hooks.lztCanDisable = [this] { return canDisable.load(); };
        hooks.isLztPausedByUser = [this] { return pausedByUser.load(); };
        hooks.setLZT = [this](bool value) { return enforcing.exchange(value) != value; };
        hooks.lztEnforcing = [this] { return enforcing.load(); };
        hooks.clearLztPause = [this] { pausedByUser = false; };
        // One status message is three notices, for canDisable, lztEnabled and enforcing. They
        // carry the values held at the time of the call, so flags changed afterwards do not show
        // in them.
        hooks.sendLztStatus = [this] {
            notice(29, canDisable ? 1 : 0, nullptr);
            notice(34, lztEnabled ? 1 : 0, nullptr);
            notice(28, enforcing ? 1 : 0, nullptr);
        };
        // Both effects take their names from kRebuild, so comparing the recorded effects with
        // kRebuild checks the order and the number of calls at once.
        hooks.removeLZTRoutes = [this] { effect(kRebuild[0]); };
        hooks.addZeroTrustFirewallRules = [this] { effect(kRebuild[1]); };
        // The job works on the fixture's own flags and policy, not on copies: tests change
        // lztDisabledBySubscription after the job is made and read lztEnabled after a pass.
        return LanZeroTrustJob(env, {lztDisabledBySubscription, lztEnabled, policy}, hooks);
    }
    // An ASSERT in here leaves this helper, not the test that called it, so a test goes on to its
    // own checks even after a failed pass.
    void pass(LanZeroTrustJob& job)
    {
        triggers[LanZeroTrust].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    // The values are grouped by code, not by time of arrival: first those of 29, then 34, then 28.
    // One status message therefore gives three values; a second one would give six.
    std::vector<int64_t> statusValues()
    {
        std::vector<int64_t> values;
        for (int code : {29, 34, 28})
            for (const Notice& found : noticesWith(code))
                values.push_back(found.value);
        return values;
    }

    std::atomic<bool> lztDisabledBySubscription{false};
    std::atomic<bool> lztEnabled{false};
    std::atomic<bool> canDisable{false};
    std::atomic<bool> enforcing{false};
    std::atomic<bool> pausedByUser{false};
    LztPolicy policy;
};

TEST_F(LanZeroTrustJobTest, ADocumentFillsThePolicyAndRebuildsTheFiltersOnlyWhenItChanged)
{
    backend.route("POST", "/v2/agent/lzt", TestBackend::Reply{200, kDocument});
    // Built before the pass, to be compared with the body the back end receives.
    const std::string form = params->build(false);
    ASSERT_THAT(form, HasSubstr("interfaceGateways="));
    LanZeroTrustJob job = makeJob();
    pass(job);

    const auto sent = posts(backend, "/v2/agent/lzt");
    ASSERT_EQ(sent.size(), 1u);
    expectStandardHeaders(sent[0]);
    EXPECT_EQ(sent[0].body, form);
    const LztPolicy::Snapshot stored = policy.snapshot();
    // The ranges of both adapters come out merged and sorted as text, which is why 10.20 stands
    // before 10.4: the character 2 sorts before 4.
    EXPECT_THAT(stored.blackholes, ElementsAre("10.20.0.0/16", "10.4.0.0/16", "192.168.1.0/24"));
    EXPECT_THAT(stored.tunnelRanges, ElementsAre("172.16.0.0/12"));
    EXPECT_EQ(FilterLists::render(stored.inbound), "{192.168.1.0/24:[3389/tcp,]}");
    // The number 80 and the string "443" give the same kind of entry, and "5000-5002" is spread
    // out into three ports.
    EXPECT_EQ(FilterLists::render(stored.outbound), "{192.168.1.5/32:[80/tcp,443/tcp,][5000/udp,5001/udp,5002/udp,]}");
    EXPECT_TRUE(lztEnabled);
    // Exactly three values also mean that the status was sent once.
    EXPECT_THAT(statusValues(), ElementsAre(1, 1, 1));
    EXPECT_EQ(recordedEffects(), kRebuild);
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_FALSE(triggers[LanZeroTrust].isOlderThan(10));

    // The same document again: nothing to rebuild.
    pass(job);
    // Effects add up over passes, so a second rebuild would show here as four entries.
    EXPECT_EQ(recordedEffects(), kRebuild);

    // A URL of the settings replaces the built-in one.
    VTSettings::saveSetting("lztUrl", "https://%s/custom/lzt");
    // This document lacks canDisable, which then counts as false. The pause set below is therefore
    // lifted by the pass instead of holding the document back.
    backend.route("POST", "/custom/lzt", TestBackend::Reply{200, R"({"enabled":false})"});
    pausedByUser = true;
    pass(job);
    EXPECT_EQ(posts(backend, "/custom/lzt").size(), 1u);
    // Still the two requests of the first passes: the third went to the custom path.
    EXPECT_EQ(posts(backend, "/v2/agent/lzt").size(), 2u);
    EXPECT_FALSE(lztEnabled);
    EXPECT_FALSE(pausedByUser);

    const std::string text = logText();
    // Two reloads in three passes, because the repeated document caused none.
    EXPECT_EQ(count(text, "Debug: <<<< reloading lzt data."), 2u);
    EXPECT_THAT(text, HasSubstr("Debug: getLZT: >>>> Fetching API lzt"));
    EXPECT_THAT(text, HasSubstr("Debug: canDisable LZT is 1"));
    EXPECT_THAT(text, HasSubstr("Debug: enabled LZT is 1"));
    EXPECT_THAT(text, HasSubstr("Error: could not get canDisable from lzt response, assuming false"));
    EXPECT_THAT(text, HasSubstr("Debug: not parsing adapterFilters from lzt, lzt is disabled"));
    EXPECT_THAT(text, HasSubstr("DDOS:lzt:SUCCESS:call tavrin"));
}

TEST_F(LanZeroTrustJobTest, RepliesThatAreNotJsonAreSentAgainAfterDoublingWaits)
{
    // Ranges planted in advance show whether a bad reply clears the policy.
    policy.setRanges({"10.9.0.0/16"}, {});
    // The replies are served in order, one per request. Three malformed bodies cause the waits of
    // 1, 2 and 4 seconds, all within a single pass, and the 401 then ends it.
    backend.route("POST", "/v2/agent/lzt",
                  std::vector<TestBackend::Reply>{{200, "<html>"}, {200, "{oops"}, {200, "]"}, {401, "no"}});
    LanZeroTrustJob job = makeJob();
    pass(job);

    EXPECT_EQ(posts(backend, "/v2/agent/lzt").size(), 4u);
    const auto sleeps = recordedSleeps();
    using std::chrono::seconds;
    EXPECT_THAT(sleeps, ElementsAre(seconds(1), seconds(2), seconds(4)));
    EXPECT_THAT(policy.snapshot().blackholes, ElementsAre("10.9.0.0/16"));
    EXPECT_TRUE(recordedEffects().empty());
    // The 401 ends the pass unverified, without a stamp.
    EXPECT_TRUE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_TRUE(triggers[LanZeroTrust].isOlderThan(10));
    EXPECT_EQ(count(logText(), "Debug: lzt gave malformed response"), 3u);
}

TEST_F(LanZeroTrustJobTest, ADocumentWithoutEnabledIsFetchedAgainAfterADoublingWait)
{
    // A missing enabled and one that is the string "yes" are treated alike: neither is a usable
    // answer.
    backend.route("POST", "/v2/agent/lzt",
                  std::vector<TestBackend::Reply>{{200, R"({"canDisable":true})"},
                                                  {200, R"({"canDisable":true,"enabled":"yes"})"},
                                                  {200, R"({"canDisable":true,"enabled":true})"}});
    LanZeroTrustJob job = makeJob();
    pass(job);
    // The trigger stays set, which is what asks for the next pass. The test therefore calls
    // runOnce directly from here on; pass would set the trigger itself and hide a lost request.
    EXPECT_EQ(triggers[LanZeroTrust].get(), 1);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[LanZeroTrust].get(), 1);
    using std::chrono::seconds;
    // The wait doubles from one pass to the next, so its length is kept in the job. A new job for
    // each pass would not show this.
    EXPECT_THAT(recordedSleeps(), ElementsAre(seconds(1), seconds(2)));
    // No status went out, although both documents had a valid canDisable.
    EXPECT_TRUE(noticesWith(29).empty());

    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_EQ(posts(backend, "/v2/agent/lzt").size(), 3u);
    EXPECT_TRUE(lztEnabled);
    EXPECT_EQ(count(logText(), "Error: could not get enabled from lzt response"), 2u);
}

TEST_F(LanZeroTrustJobTest, OutboundPortFiltersThatAreNoObjectEmptyOnlyTheOutboundMap)
{
    canDisable = true;
    enforcing = true;
    // The ranges and the inbound port match the document below, so within the policy only the
    // outbound map has to change.
    policy.setRanges({"10.9.0.0/16"}, {"172.16.0.0/12"});
    policy.setPorts({{"192.168.1.0/24", {{"tcp", {3389}}}}}, {{"192.168.1.5/32", {{"tcp", {80}}}}});
    // The outbound filters are an array where an object is expected. The adapterCIDR "x" is no
    // address either, yet the blocked range beside it is still taken.
    backend.route("POST", "/v2/agent/lzt", TestBackend::Reply{200, R"({
        "canDisable": true, "enabled": true,
        "adapterFilters": [{"adapterCIDR": "x", "blockedCIDRs": ["10.9.0.0/16"]}],
        "tunnelFilters": ["172.16.0.0/12"],
        "inboundPortFilters": {"192.168.1.0/24": {"tcp": [3389]}},
        "outboundPortFilters": []
    })"});
    LanZeroTrustJob job = makeJob();
    pass(job);

    const LztPolicy::Snapshot stored = policy.snapshot();
    EXPECT_TRUE(stored.outbound.empty());
    EXPECT_EQ(FilterLists::render(stored.inbound), "{192.168.1.0/24:[3389/tcp,]}");
    EXPECT_THAT(stored.blackholes, ElementsAre("10.9.0.0/16"));
    EXPECT_EQ(recordedEffects(), kRebuild);
    EXPECT_THAT(logText(), HasSubstr("Debug: outbound port filters invalid, clearing"));
}

TEST_F(LanZeroTrustJobTest, HugeDocumentsAreBounded)
{
    // The index is spread over the last three parts of the address, so the 100000 addresses are
    // all different: index 99999 becomes 10.1.134.159. Duplicates would make the size check below
    // fail.
    std::string addresses = "{\"canDisable\":false,\"enabled\":true,\"inboundPortFilters\":{";
    for (int i = 0; i < 100000; ++i)
        addresses += (i ? ",\"10." : "\"10.") + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32\":{\"tcp\":[443]}";
    addresses += "}}";
    // 200 protocols with 65535 ports each ask for 13,107,000 entries, far above the limit of
    // 262144 named in the warning.
    std::string protocols = "{\"enabled\":true,\"outboundPortFilters\":{\"10.0.0.0/8\":{";
    for (int i = 0; i < 200; ++i)
        protocols += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":[\"1-65535\"]";
    protocols += "}}}";
    backend.route("POST", "/v2/agent/lzt", std::vector<TestBackend::Reply>{{200, addresses}, {200, protocols}});
    LanZeroTrustJob job = makeJob();
    pass(job);
    EXPECT_EQ(policy.snapshot().inbound.size(), 100000u);
    pass(job);
    const LztPolicy::Snapshot stored = policy.snapshot();
    // The second document has no inboundPortFilters, which empties the map instead of keeping the
    // 100000 addresses of the first.
    EXPECT_TRUE(stored.inbound.empty());
    size_t ports = 0;
    for (const auto& [protocol, list] : stored.outbound.at("10.0.0.0/8"))
        ports += list.size();
    EXPECT_LE(ports, FilterLists::kMaxPorts);
    // Both documents changed the policy, so each caused one rebuild of two effects.
    EXPECT_EQ(recordedEffects().size(), 2 * kRebuild.size());
    EXPECT_THAT(logText(), HasSubstr("Warn: parsePortExceptions: more than 262144 ports, leaving out the rest"));
}

TEST_F(LanZeroTrustJobTest, TheBridgeGetsTheParametersAndItsFailuresChangeNothing)
{
    // With this setting at "1" the request goes to the bridge instead of the back end.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/lzt",
                  std::vector<TestBackend::Reply>{{200, kDocument}, {503, "Internal Error"}, {200, "not json"}});
    const std::string form = params->build(false);
    // The flag becomes the query of the request and is cleared by the pass that used it.
    refreshCache[LanZeroTrust] = true;
    LanZeroTrustJob job = makeJob();
    pass(job);
    const auto sent = bridge->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/lzt?refreshCache=1");
    EXPECT_EQ(sent[0].body, form);
    EXPECT_FALSE(refreshCache[LanZeroTrust]);
    const LztPolicy::Snapshot before = policy.snapshot();
    // Without this check the comparisons below could pass on two empty policies.
    ASSERT_FALSE(before.blackholes.empty());

    // The first of these passes gets the 503, the second the body that is not JSON.
    pass(job);
    pass(job);
    const LztPolicy::Snapshot after = policy.snapshot();
    EXPECT_EQ(after.blackholes, before.blackholes);
    EXPECT_EQ(after.outbound, before.outbound);
    EXPECT_EQ(recordedEffects(), kRebuild);
    // A failing bridge does not make the job turn to the back end.
    EXPECT_TRUE(posts(backend, "/v2/agent/lzt").empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Error: getLzt: kyvagentv2 bad return code: 503"));
    EXPECT_THAT(text, HasSubstr("Error: getLzt: kyvagentv2 bad return resp: Internal Error"));
    EXPECT_THAT(text, HasSubstr("Error: getLzt: kyvagentV2 returned null or invalid json"));
    EXPECT_THAT(text, HasSubstr("Debug: getLzt: kyvagentV2 returned: {"));
}

TEST_F(LanZeroTrustJobTest, NoRequestWhileTheSubscriptionExcludesItOrTheUserPausedIt)
{
    lztDisabledBySubscription = true;
    LanZeroTrustJob job = makeJob();
    pass(job);
    EXPECT_TRUE(posts(backend, "/v2/agent/lzt").empty());
    // An excluded subscription still counts as a finished pass: the trigger is cleared and stamped
    // although nothing was sent.
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_FALSE(triggers[LanZeroTrust].isOlderThan(10));

    // A pause the document permits: fetched, not applied, not stamped.
    lztDisabledBySubscription = false;
    // Ages the stamp of the first pass beyond 10, so that the check at the end can tell whether
    // the second pass made a new one.
    fakeNow += 100;
    pausedByUser = true;
    backend.route("POST", "/v2/agent/lzt", TestBackend::Reply{200, kDocument});
    pass(job);
    EXPECT_EQ(posts(backend, "/v2/agent/lzt").size(), 1u);
    EXPECT_TRUE(policy.snapshot().empty());
    EXPECT_TRUE(recordedEffects().empty());
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    EXPECT_TRUE(triggers[LanZeroTrust].isOlderThan(10));
    EXPECT_THAT(logText(), HasSubstr("Debug: getLZT: lzt is paused by user, not doing anything else"));
}

} // namespace

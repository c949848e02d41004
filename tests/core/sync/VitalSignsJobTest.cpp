/*
 * Runs VitalSignsJob against the fixture's back end and bridge and checks the JSON report it
 * builds, where the report goes and when the trigger's time stamp moves. The job reads its
 * surroundings through lambdas over the fixture's members, so a test changes vpn, now, running or
 * diagnosticsWork and the next report shows it. Some tests call buildReport() directly and need no
 * request; others go through fire(), which raises the trigger and runs one pass. Two saved
 * settings steer the job, one for the route and one for the diagnostic, and a test changes them
 * before the pass they concern.
 */
#include "JobFixture.h"

#include "core/sync/VitalSignsJob.h"
#include "corelib/VTSettings.h"

#include <gmock/gmock.h>

#include <json-c/json.h>

#include <set>

using namespace jobtest;
using ::testing::HasSubstr;

namespace {

class VitalSignsJobTest : public JobFixture {
protected:
    // The defaults are the direct route to the back end (localForceLegacyAgent at 1) and a report
    // without a diagnostic (heartbeatSucceeded at 1). A test of the bridge sets the former to 0, a
    // test of the diagnostic the latter.
    void SetUp() override
    {
        JobFixture::SetUp();
        VTSettings::saveSetting("heartbeatSucceeded", "1");
        VTSettings::saveSetting("localForceLegacyAgent", "1");
    }

    // The lambdas capture this and read the members at each call, so a change made after the job
    // was built still counts. The job must therefore not outlive the fixture.
    VitalSignsJob::Hooks hooks()
    {
        VitalSignsJob::Hooks hooks;
        hooks.serviceRunning = [this](const std::string& service) { return running.count(service) > 0; };
        hooks.vpn = [this] { return vpn; };
        hooks.diagnostic = [this]() -> json_object* {
            // Counted before the failure check, so an attempt that returns null counts too.
            ++diagnostics;
            if (!diagnosticsWork)
                return nullptr;
            json_object* object = json_object_new_object();
            // The running number tells a rebuilt object from a cached one in the report's text.
            json_object_object_add(object, "build", json_object_new_int(diagnostics));
            return object;
        };
        hooks.ssoEnabled = [] { return true; };
        hooks.now = [this] { return now; };
        return hooks;
    }
    // The trigger must be down again after the pass whatever the reply was; success shows only in
    // its time stamp. A failed ASSERT_TRUE leaves just this helper, and the calling test goes on.
    void fire(VitalSignsJob& job)
    {
        triggers[VitalSigns].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[VitalSigns].get(), 0);
    }
    // json-c walks an object in insertion order, so the result also shows the order of the
    // members. Text that is no JSON object gives an empty list, which matches none of the expected
    // lists.
    static std::vector<std::string> keysOf(const std::string& text)
    {
        std::vector<std::string> keys;
        json_object* parsed = json_tokener_parse(text.c_str());
        if (!parsed || !json_object_is_type(parsed, json_type_object))
            return keys;
        json_object_object_foreach(parsed, key, value)
        {
            (void)value;
            keys.push_back(key);
        }
        // The keys belong to the object; they were copied into strings above, so it can be
        // released now.
        json_object_put(parsed);
        return keys;
    }

    std::set<std::string> running{"KYV Connect"};
    std::optional<VitalSignsJob::Vpn> vpn = VitalSignsJob::Vpn{};
    int diagnostics = 0;
    bool diagnosticsWork = true;
    // In seconds: the hourly test adds 3600 to it.
    int64_t now = 1'800'000'000;
};

// The order counts, since whole vectors are compared.
const std::vector<std::string> kAlwaysPresent{"full_disk_access", "services", "vpn", "elastic_sensors",
                                              "timestamp", "sso_feature_enabled", "sso_enabled"};

} // namespace

TEST_F(VitalSignsJobTest, ReportHoldsTheSevenMembersInOrder)
{
    backend.route("POST", "/v1/agent/vitalsigns", TestBackend::Reply{200, "{}"});
    VitalSignsJob job(env, hooks());
    fire(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    const std::string& body = received[0].body;
    EXPECT_EQ(keysOf(body), kAlwaysPresent);
    EXPECT_THAT(body, HasSubstr(R"("full_disk_access":[],"services":["core"],)"
                                R"("vpn":{"state":"disconnected","type":"None","server":"","port":0},"elastic_sensors":[],)"));
    EXPECT_THAT(body, HasSubstr(R"("sso_feature_enabled":true,"sso_enabled":true})"));
    const size_t stamp = body.find("\"timestamp\":\"");
    ASSERT_NE(stamp, std::string::npos);
    // 13 is the length of the searched text with its three quotes and the colon, so stamp + 13 is
    // the first character of the value. Its length is checked, not its content.
    EXPECT_EQ(body.find('"', stamp + 13) - (stamp + 13), 19u) << body;
    EXPECT_FALSE(triggers[VitalSigns].isOlderThan(10));
    EXPECT_EQ(diagnostics, 0);
}

TEST_F(VitalSignsJobTest, TheDiagnosticComesFirstAndIsRebuiltOnceAnHour)
{
    VTSettings::saveSetting("heartbeatSucceeded", "0");
    VitalSignsJob job(env, hooks());
    std::vector<std::string> reports;
    // The object built at 0 serves 900, 1800 and 3599; at 3600 the hour is full and the second one
    // is built, which also serves 4500. The comma joins both steps into one loop body.
    for (int64_t offset : {0, 900, 1800, 3599, 3600, 4500})
        now = 1'800'000'000 + offset, reports.push_back(job.buildReport());
    EXPECT_EQ(diagnostics, 2);
    for (const std::string& report : reports) {
        std::vector<std::string> expected{VitalSignsJob::kDiagnosticMember};
        expected.insert(expected.end(), kAlwaysPresent.begin(), kAlwaysPresent.end());
        EXPECT_EQ(keysOf(report), expected);
    }
    EXPECT_THAT(reports[3], HasSubstr(R"({"build":1})"));
    EXPECT_THAT(reports[4], HasSubstr(R"({"build":2})"));

    // A working heartbeat drops the cache; an unbuildable object is reported as such.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    EXPECT_EQ(keysOf(job.buildReport()), kAlwaysPresent);
    VTSettings::saveSetting("heartbeatSucceeded", "0");
    diagnosticsWork = false;
    EXPECT_THAT(job.buildReport(), HasSubstr(std::string("{\"") + VitalSignsJob::kDiagnosticError + "\":\"\","));
    // The clock still stands at 4500, only 900 seconds after the second build. Had the cache
    // survived the working heartbeat, no third attempt would have been made.
    EXPECT_EQ(diagnostics, 3);
}

TEST_F(VitalSignsJobTest, ServicesAndTunnelAreNamedAsTheBackEndKnowsThem)
{
    EXPECT_EQ(VitalSignsJob::mapApplicationName("KYV Connect"), "core");
    EXPECT_EQ(VitalSignsJob::mapApplicationName("KYV Audit"), "audit");
    EXPECT_EQ(VitalSignsJob::mapApplicationName("KYV WATCHDOG"), "watchdog");
    // A name without a mapping passes through unchanged.
    EXPECT_EQ(VitalSignsJob::mapApplicationName("KYV WinLog"), "KYV WinLog");

    running = {"KYV Connect", "KYV WinLog"};
    struct Case {
        std::optional<VitalSignsJob::Vpn> vpn;
        const char* text;
    };
    // The first two numbers are state and type. A type without a name, such as 9, becomes
    // UnknownType, and a missing connection gives an empty object, so the vpn member itself stays
    // in the report.
    const Case cases[] = {
        {VitalSignsJob::Vpn{3, 1, "198.18.0.9", 51820}, R"("vpn":{"state":"unknown","type":"WireGuard","server":"198.18.0.9","port":51820})"},
        {VitalSignsJob::Vpn{7, 3, "", 0}, R"("vpn":{"state":"user_paused","type":"ipSec")"},
        {VitalSignsJob::Vpn{2, 9, "", 0}, R"("vpn":{"state":"connected","type":"UnknownType")"},
        {std::nullopt, R"("vpn":{},)"},
    };
    for (const Case& c : cases) {
        vpn = c.vpn;
        VitalSignsJob job(env, hooks());
        const std::string report = job.buildReport();
        EXPECT_THAT(report, HasSubstr(c.text));
        EXPECT_THAT(report, HasSubstr(R"("services":["core","KYV WinLog"])"));
    }
    EXPECT_THAT(logText(), HasSubstr("checkVitalsVpn(): No VPN connection info"));
}

TEST_F(VitalSignsJobTest, TheBridgeGetsTheRefreshMarkAndOnlyASuccessStamps)
{
    VTSettings::saveSetting("localForceLegacyAgent", "0");
    // One reply per request, in this order. The second is no valid JSON and still counts as a
    // success, because the status decides.
    bridge->route("POST", "/vitalsigns", std::vector<TestBackend::Reply>{{503, "busy"}, {200, "[not json"}});
    VitalSignsJob job(env, hooks());
    fire(job);
    EXPECT_TRUE(triggers[VitalSigns].isOlderThan(10));
    fire(job);
    EXPECT_FALSE(triggers[VitalSigns].isOlderThan(10));

    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/vitalsigns?refreshCache=1");
    EXPECT_EQ(keysOf(received[0].body), kAlwaysPresent);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(verifyFailed);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("checkVitals: kyvagentv2 bad return code: 503"));
    EXPECT_THAT(text, HasSubstr("checkVitals: kyvagentv2 bad return resp: busy"));
}

TEST_F(VitalSignsJobTest, DirectFailuresLeaveTheStampAndTheVerification)
{
    // The last body is 1 MiB of opening braces: a large reply that cannot be parsed must not keep
    // a 200 from stamping.
    backend.route("POST", "/v1/agent/vitalsigns",
                  std::vector<TestBackend::Reply>{{401, "{}"}, {503, "{}"}, {200, std::string(1 << 20, '{')}});
    VitalSignsJob job(env, hooks());
    fire(job);
    EXPECT_TRUE(triggers[VitalSigns].isOlderThan(10));
    // A 401 here is logged but does not mark the device's verification as failed.
    EXPECT_FALSE(verifyFailed);
    fire(job);
    EXPECT_TRUE(triggers[VitalSigns].isOlderThan(10));
    fire(job);
    EXPECT_FALSE(triggers[VitalSigns].isOlderThan(10));
    EXPECT_EQ(backend.requests().size(), 3u);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("sendApiVitalSigns: api returned unauthorized"));
    EXPECT_THAT(text, HasSubstr("sendApiVitalSigns: api returned api failure, ignoring"));
}

/*
 * Tests the home job from the fetch of the home document to its effects on settings, members,
 * triggers, front-end notices and the log. Most tests script the replies of the back end or the
 * bridge, raise the Home trigger and run single passes of a HomeJob, which hands the document to
 * the HomePolicy built in SetUp. Others call the policy directly through apply to look at single
 * keys. The policy writes into members of the fixture, so these must be set before a pass and read
 * after it. Waits are recorded as a list of durations, which the tests compare exactly.
 */
#include "PolicyFixture.h"

#include "core/sync/HomeJob.h"
#include "core/sync/InterfaceParams.h"
#include "core/sync/UninstallKey.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTNetworking.h"
#include "support/KyvsimRun.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

#include <fstream>
#include <iterator>

using namespace jobtest;
using kyv::platform::WinPath;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string readHostFile(const std::string& windowsPath)
{
    // Opened as binary so that bytes come back unchanged. A file that doesn't exist reads as an
    // empty string, so a comparison with real content fails.
    std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void kyvsim(const std::vector<std::string>& args)
{
    // A failed ASSERT leaves only this helper and SetUp carries on, but googletest then skips the
    // test body because a fatal failure was recorded.
    int status = -1;
    runKyvsim(args, &status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(args);
}

// Starts with the eight-byte PNG signature. It contains both CR LF and a lone LF, so a copy that
// altered line ends would not compare equal.
const std::string kLogo = std::string("\x89PNG\r\n\x1a\n", 8) + "acme-logo-bytes";

class HomeJobTest : public PolicyFixture {
protected:
    void SetUp() override
    {
        PolicyFixture::SetUp();
        // The default gateway 192.168.1.1 with its MAC in the ARP cache.
        kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
                "192.168.1.20/24", "--gateway", "192.168.1.1"});
        kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"});
        kyvsim({"arp", "add", "192.168.1.1", "00-15-5d-0a-0b-0c", "7"});
        backend.route("GET", "/logo.png", TestBackend::Reply{200, kLogo});
        // Comes last because it dereferences the timer, verification and curl objects, which the
        // base SetUp must have made by then.
        policy = std::make_unique<HomePolicy>(homeMembers(), *timer, *verification, *curl, homeHooks());
    }

    InterfaceParams params()
    {
        InterfaceParams::Hooks hooks;
        hooks.defaultGateway = [] {
            int ifIndex = 0;
            return VTNetworking::getDefaultGateway(ifIndex);
        };
        hooks.lookupMac = [](const std::string& gateway) { return VTServer::lookupGatewayMac(gateway); };
        hooks.storeMac = [](const std::string&, bool) {};
        hooks.connectedAdapters = [] { return KYVAdapters::getConnectedAdapters(false); };
        hooks.adaptersToJson = [](const KYVAdapters::AdapterList& list) { return KYVAdapters::adaptersToJson(list); };
        // The look-up of the public address fails at once, so the back end's request list holds no
        // calls from it and tests can check that list by position or for emptiness.
        hooks.fetch = [](const std::string&, int32_t, std::string&) { return false; };
        hooks.rawValues = [] { return false; };
        return InterfaceParams(hooks);
    }

    HomeJob makeJob()
    {
        HomeJob::Hooks hooks;
        // Builds new parameters on each call, so they reflect the simulated host at the time of
        // the fetch.
        hooks.interfaceParams = [this] { return params().build(true); };
        hooks.initAgent = [this](const std::string&) { effect("initAgent"); };
        // Runs inside the job's pass and shares the mutex with storedHome, which returns a copy.
        hooks.storeResponse = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            homeResponse = text;
        };
        // Read when the job asks and not when it is made, so a test may set the path at any time
        // before the pass.
        hooks.cannedCode = [this] { return homeCodePath; };
        return HomeJob(env, delayNextHome, *policy, hooks);
    }
    void pass(HomeJob& job)
    {
        // Raised before each pass, since a pass that finishes its work sets the trigger back to 0.
        triggers[Home].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    // Applies a document without a fetch.
    HomePolicy::Outcome apply(const std::string& text)
    {
        json_object* document = json_tokener_parse(text.c_str());
        // EXPECT doesn't stop here, so malformed test text is reported and then passed on as null.
        EXPECT_NE(document, nullptr) << text;
        const HomePolicy::Outcome outcome = policy->apply(document);
        // The policy only borrows the document; the reference is dropped here once the outcome is
        // known.
        json_object_put(document);
        return outcome;
    }
    std::string fullDocument() const
    {
        // The types differ from key to key: loglevel is text, zeroTrust a boolean and fileScan a
        // number. The logo address is built from the back end's host, so the download meets the
        // route added in SetUp.
        return R"({"local_sso_verify":{"enabled":true},"agentInactive":false,"vpnModes":["tramvex","ipsec"],)"
               R"("assets":{"name":"Acme","enabled":true,"email_address":"help@acme.example",)"
               R"("logo":"https://)" +
            backend.host() + R"(/logo.png"},"uninstallKey":"u-n1nst4ll-K3y","dnsSuffix":"corp.acme.example",)"
                             R"("doNotRemoveVpnAdapterIpFromAdDns":1,"addKyvIpToAdDns":"","fileScan":1,"eventLog":1,)"
                             R"("disablePause":1,"useLocalDNS":1,"disableUI":1,"dnsIP":"10.8.0.53","dnsBackupIP":"10.8.0.54",)"
                             R"("loglevel":"4","forceReconnectDatetime":"2020-01-01 00:00:00","pauseConnection":0,)"
                             R"("zeroTrust":true,"disableIPv6":false,"VpnIp":"100.64.0.7","icmpHealthCheck":0,)"
                             R"("icmpHealthCheckTimeoutSeconds":3,"icmpHealthCheckFailCount":4,"icmpPerformanceCheck":0,)"
                             R"("httpHealthCheck":1,"httpHealthCheckTimeOutSeconds":7,"httpHealthCheckFailCount":2,)"
                             R"("httpHealthChecks":[{"url":"https://health.acme.example:8443/ok","code":204}],)"
                             R"("showQuality":0,"checkPerformance":1,"collectLogs":true,"force_legacy_agent":true})";
    }
    std::string storedHome()
    {
        std::lock_guard lock(mutex);
        return homeResponse;
    }

    // The job clears this flag itself, which the last test relies on.
    std::atomic<bool> delayNextHome{false};
    std::string homeCodePath;
    std::unique_ptr<HomePolicy> policy;
    std::string homeResponse;
};

TEST_F(HomeJobTest, AFullDocumentIsAppliedOnce)
{
    std::ofstream(WinPath::toHost(HomePolicy::kWireguardLibrary)) << "dll";
    servicesFromHome = true;
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, fullDocument()});
    HomeJob job = makeJob();
    pass(job);
    // Logged after the document set level 4, so this trace line must be missing from the log
    // checked at the end.
    KYV_LOG(LOG_TRACE, "probe after the new log level");

    const auto received = backend.requests();
    // At least one and not exactly one, because the logo is fetched from the same back end after
    // the document.
    ASSERT_GE(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/v2/agent/home");
    // The MAC 00-15-5d-0a-0b-0c from the ARP cache is sent without dashes and in upper case.
    EXPECT_EQ(received[0].query, "gatewayMac=00155D0A0B0C&gatewayIp=MTkyLjE2OC4xLjE,");
    EXPECT_TRUE(hadEffect("initAgent"));
    EXPECT_EQ(storedHome(), fullDocument());

    // White label and the registry switches.
    EXPECT_EQ(VTSettings::getSetting("ApplicationName"), "Acme KYV Connect");
    EXPECT_EQ(VTSettings::getSetting("WhitelabelEnabled"), "true");
    EXPECT_EQ(VTSettings::getSetting("SupportEmail"), "help@acme.example");
    EXPECT_EQ(VTSettings::getSetting("LogoFilename"), HomePolicy::kLogoPath);
    EXPECT_EQ(readHostFile(HomePolicy::kLogoPath), kLogo);
    EXPECT_EQ(VTSettings::getSetting("disablePause"), "1");
    EXPECT_EQ(VTSettings::getSetting("UseLocalDNS"), "1");
    EXPECT_EQ(VTSettings::getSetting("disableUI"), "1");
    // The document has true for force_legacy_agent, and the registry gets "1".
    EXPECT_EQ(VTSettings::getSetting("remoteForceLegacyAgent"), "1");

    // The settings database, as sqlite3 reads it; the key only as its digest.
    EXPECT_EQ(storedSetting("fileScan"), "1");
    EXPECT_EQ(storedSetting("eventLog"), "1");
    EXPECT_EQ(storedSetting("httpHealthCheck"), "1");
    EXPECT_EQ(storedSetting("httpHealthCheckTimeOutSeconds"), "7");
    EXPECT_EQ(storedSetting("httpHealthCheckFailCount"), "2");
    const std::string key = storedSetting("uninstallKey");
    EXPECT_THAT(key, Not(HasSubstr("u-n1nst4ll-K3y")));
    // The stored digest goes first, then the plain key to test. The second call leaves off the
    // last character, to show that a prefix is not enough.
    EXPECT_TRUE(UninstallKey::matches(key, "u-n1nst4ll-K3y"));
    EXPECT_FALSE(UninstallKey::matches(key, "u-n1nst4ll-K3"));

    // Members and the connection object.
    EXPECT_TRUE(ssoEnabled);
    // The mode is kept in two places, the job's member and the connection, and both must follow
    // the document.
    EXPECT_EQ(vpnModes, 1);
    EXPECT_EQ(connection.vpnModes(), 1);
    const VTVPNConn::DnsPolicy dns = connection.dnsPolicy();
    EXPECT_EQ(dns.suffix, "corp.acme.example");
    EXPECT_EQ(dns.address, "10.8.0.53");
    EXPECT_EQ(dns.backupAddress, "10.8.0.54");
    // Derived from the httpHealthChecks URL: host and port stay, the scheme and the path /ok go.
    EXPECT_EQ(dns.healthCheckHosts, std::vector<std::string>{"health.acme.example:8443"});
    EXPECT_EQ(vpnIp.get(), "100.64.0.7");
    EXPECT_TRUE(zeroTrust);
    EXPECT_TRUE(disableUI);
    EXPECT_FALSE(icmpHealthCheck);
    EXPECT_EQ(icmpTimeout, 3);
    EXPECT_EQ(icmpFailCount, 4);
    EXPECT_FALSE(icmpPerformance);
    EXPECT_EQ(httpTimeout, 7);
    ASSERT_EQ(healthChecks.size(), 1u);
    EXPECT_EQ(healthChecks[0].code, 204);
    // The key in the document is a negative one, so doNotRemoveVpnAdapterIpFromAdDns 1 turns into
    // a removal flag of 0.
    EXPECT_TRUE(hadEffect("removeAdDns 0"));
    EXPECT_TRUE(hadEffect("useLocalDns 1"));
    // The forced reconnect time in the document has long passed, so it must not cause a reconnect.
    EXPECT_FALSE(hadEffect("reconnect"));
    // collectLogs does no collecting during the pass; it raises another trigger.
    EXPECT_EQ(triggers[CollectLogs].get(), 1);

    // Front end: the document, code 15 with 0 (file scan on), code 7, the cleared quality.
    EXPECT_EQ(noticesWith(5).size(), 1u);
    ASSERT_EQ(noticesWith(15).size(), 1u);
    EXPECT_EQ(noticesWith(15)[0].value, 0);
    EXPECT_EQ(noticesWith(7).size(), 1u);
    ASSERT_EQ(noticesWith(19).size(), 1u);
    EXPECT_EQ(noticesWith(19)[0].text, "{\"text\":\"\",\"color\":\"\"}");

    // Stamped and done, the timer armed for SSO.
    EXPECT_EQ(triggers[Home].get(), 0);
    EXPECT_FALSE(triggers[Home].isOlderThan(10));
    EXPECT_TRUE(timer->isRunning());

    // Set back only after the probe was logged, so the level from the document is what decided
    // whether the probe was written.
    KYVLogger::setLogLevel(LOG_TRACE);
    const std::string text = logText();
    EXPECT_THAT(text, Not(HasSubstr("u-n1nst4ll-K3y")));
    // The log shows the document with the key's value blanked, so its presence can be seen but not
    // its content.
    EXPECT_THAT(text, HasSubstr("\"uninstallKey\":\"\""));
    EXPECT_THAT(text, HasSubstr("SSO: Starting reauth timer (5s) from home"));
    EXPECT_THAT(text, HasSubstr("done parsing home response"));
    // Level 4 keeps debug lines and drops trace lines.
    EXPECT_THAT(text, Not(HasSubstr("probe after the new log level")));
}

TEST_F(HomeJobTest, RepliesThatCannotBeAppliedAreFetchedAgainAfterADoublingWait)
{
    // Two kinds of bad reply: text that isn't JSON, and JSON without the assets object.
    backend.route("GET", "/v2/agent/home",
                  std::vector<TestBackend::Reply>{{200, "not json"}, {200, "not json"}, {200, "[]"}, {200, "[]"}});
    HomeJob job = makeJob();
    for (int i = 0; i < 4; ++i) {
        triggers[Home].set(1);
        ASSERT_TRUE(job.runOnce());
        // Each outcome leaves the trigger raised, so the next pass fetches again.
        EXPECT_EQ(triggers[Home].get(), 1) << i;
    }
    // Both kinds share one wait, so it goes on doubling from 2 to 4 seconds when the replies
    // change from the first kind to the second.
    const std::vector<std::chrono::milliseconds> expected{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(4), std::chrono::seconds(8)};
    EXPECT_EQ(recordedSleeps(), expected);
    EXPECT_EQ(VTSettings::getSetting("ApplicationName"), "");
    // A reply that parses is handed to the store hook even though the policy could not apply it.
    EXPECT_EQ(storedHome(), "[]");
    // No stamp either, so the trigger still counts as old and the document as due.
    EXPECT_TRUE(triggers[Home].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("getHome: Invalid json from home api, trying again in 1 seconds"));
    EXPECT_THAT(text, HasSubstr("getHome: Invalid json from home api, trying again in 2 seconds"));
    EXPECT_EQ(count(text, "assets is null, missing, or malformed falling back on old API"), 2u);
}

TEST_F(HomeJobTest, AWaitReachesSixtyFourSecondsAndAnAppliedDocumentResetsIt)
{
    // Eight documents without assets, one good one and a last bad one. The waits should be 1, 2,
    // 4, 8, 16, 32, 64 and 64 seconds, then none for the good document, then 1 again.
    std::vector<TestBackend::Reply> replies(8, TestBackend::Reply{200, "{}"});
    replies.push_back({200, fullDocument()});
    replies.push_back({200, "{}"});
    backend.route("GET", "/v2/agent/home", replies);
    HomeJob job = makeJob();
    for (size_t i = 0; i < replies.size(); ++i)
        pass(job);
    const auto sleeps = recordedSleeps();
    // Ten passes but nine waits, as the applied document adds none; index 8 therefore belongs to
    // the tenth pass.
    ASSERT_EQ(sleeps.size(), 9u);
    EXPECT_EQ(sleeps[6], std::chrono::seconds(64));
    EXPECT_EQ(sleeps[7], std::chrono::seconds(64));
    EXPECT_EQ(sleeps[8], std::chrono::seconds(1));
}

TEST_F(HomeJobTest, AnInactiveAgentIsUnverifiedPausedAndNothingAfterItApplies)
{
    // Stored beforehand so that the check further down can tell a cleared key from one that was
    // never there.
    settingsDb->setSetting("uninstallKey", UninstallKey::hash("old"));
    phase.setConnecting();
    // The other keys follow agentInactive and are valid on their own, so their missing effects
    // show that the policy stopped early.
    backend.route("GET", "/v2/agent/home",
                  TestBackend::Reply{200, R"({"agentInactive":true,"assets":{"name":"Acme"},"disablePause":1,)"
                                          R"("pauseConnection":1})"});
    HomeJob job = makeJob();
    pass(job);
    EXPECT_TRUE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 1u);
    // Code 6 carries the verification state: 0 here, and 1 when a good reply verifies the device
    // again.
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    EXPECT_EQ(phase.getPhase(), Paused);
    EXPECT_EQ(storedSetting("uninstallKey"), "");
    EXPECT_EQ(VTSettings::getSetting("ApplicationName"), "");
    EXPECT_EQ(VTSettings::getSetting("disablePause"), "");
    EXPECT_FALSE(pauseConnection);
    // The document was dealt with, so there is no fetch again, but the trigger isn't stamped as it
    // is for an applied one.
    EXPECT_EQ(triggers[Home].get(), 0);
    EXPECT_TRUE(triggers[Home].isOlderThan(10));
}

TEST_F(HomeJobTest, WronglyTypedKeysWarnAndFallBackToTheirDefaults)
{
    const struct {
        // One key with its value as JSON source, spliced into a document that is otherwise
        // acceptable.
        const char* member;
        const char* warning;
        // Called after the document was applied. The two loglevel rows just return true, as only
        // their warning is tested. For httpHealthChecks the rows differ: a value that isn't an
        // array keeps the list of one seeded below, while an array of bad elements replaces it
        // with an empty one.
        std::function<bool()> holdsDefault;
    } cases[] = {
        {R"("disablePause":null)", "Server: Unable to get disablePause value from json home data",
         [] { return VTSettings::getSetting("disablePause") == "0"; }},
        {R"("useLocalDNS":"1")", "Server: Unable to get useLocalDNS setting from json home data",
         [] { return VTSettings::getSetting("UseLocalDNS").empty(); }},
        {R"("disableUI":[1])", "Server: Unable to get disableUI setting from json home data",
         [this] { return !disableUI && noticesWith(7).empty(); }},
        {R"("icmpHealthCheckTimeoutSeconds":"3")",
         "Unable to parse icmpHealthCheckTimeoutSeconds integer from home data using default of 2",
         [this] { return icmpTimeout == 2; }},
        {R"("httpHealthCheckTimeOutSeconds":null)", "Unable to parse httpHealthCheckTimeOutSeconds integer from home data",
         [this] { return httpTimeout == 5 && storedSetting("httpHealthCheckTimeOutSeconds").empty(); }},
        {R"("httpHealthChecks":{"url":"https://a.example/"})", "Unable to parse httpHealthChecks array from home data",
         [this] { return healthChecks.size() == 1; }},
        {R"("httpHealthChecks":[{"url":"https://a.example/","code":"200"},{"url":7,"code":200}])",
         "code of httpHealthCheck is missing or not an int, skipping",
         [this] { return healthChecks.empty(); }},
        {R"("pauseConnection":"1")", "Unable to parse pauseConnection value from home data",
         [this] { return !pauseConnection; }},
        {R"("loglevel":3)", "loglevel is missing from home data", [] { return true; }},
        {R"("loglevel":"6")", "Invalid loglevel from home data: 6", [] { return true; }},
        {R"("zeroTrust":1)", "Unable to parse zeroTrust value from home data",
         [this] { return !zeroTrust; }},
        {R"("local_sso_verify":[true])", "SSO: Invalid property local_sso_verify",
         [this] { return !ssoEnabled; }},
        {R"("forceReconnectDatetime":5)", "Unable to parse forceReconnectDateTime value from home data",
         [this] { return !hadEffect("reconnect"); }},
        {R"("showQuality":null)", "Unable to parse showQuality integer from home data",
         [this] { return !showQuality && noticesWith(19).size() == 1; }},
        {R"("vpnModes":"tramvex")", "", [this] { return vpnModes == 0; }},
    };
    // Ends the fixture's own capture; its text is of no use here, since each case opens a capture
    // for itself.
    logText();
    for (const auto& c : cases) {
        // Each case on a fresh slate of the members it looks at.
        {
            std::lock_guard lock(mutex);
            // Some rows count notices, such as exactly one with code 19, so those of earlier cases
            // must be gone.
            notices.clear();
            effects.clear();
        }
        // Each value is seeded with something other than its default. With 9 in both timeouts, a
        // result of 2 or 5 proves that the default was written and the member not merely left
        // alone.
        healthChecks = {{"https://kept.example/", 200}};
        VTSettings::deleteSetting("UseLocalDNS");
        settingsDb->setSetting("httpHealthCheckTimeOutSeconds", "");
        httpTimeout = 9;
        icmpTimeout = 9;
        auto capture = std::make_unique<httptest::LogFileCapture>(true);
        // The empty assets object is needed, because a document without one is refused as a whole.
        // One wrongly typed key still gives Applied.
        EXPECT_EQ(apply(std::string(R"({"assets":{},)") + c.member + "}"), HomePolicy::Outcome::Applied) << c.member;
        const std::string text = capture->finish();
        EXPECT_THAT(text, HasSubstr(c.warning)) << c.member;
        EXPECT_TRUE(c.holdsDefault()) << c.member;
    }
}

TEST_F(HomeJobTest, ALogoThatIsNotHttpsIsNotFetched)
{
    // An older file name to be kept, so that a change would show.
    VTSettings::saveSetting("LogoFilename", "c:\\old\\logo");
    // The second address is one the back end would answer, so a fetch over plain http would appear
    // in its request list.
    for (const std::string& logo : {std::string("file:///etc/passwd"), "http://" + backend.host() + "/logo.png"}) {
        EXPECT_EQ(apply(R"({"assets":{"logo":")" + logo + R"("}})"), HomePolicy::Outcome::Applied);
        // The address itself is stored as given; only the download and the file name depend on the
        // scheme.
        EXPECT_EQ(VTSettings::getSetting("ApplicationLogo"), logo);
        EXPECT_EQ(VTSettings::getSetting("LogoFilename"), "c:\\old\\logo") << logo;
    }
    EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(HomePolicy::kLogoPath)));
    for (const auto& request : backend.requests())
        EXPECT_NE(request.path, "/logo.png");

    // A failed download keeps the old file name too.
    backend.route("GET", "/missing.png", TestBackend::Reply{404, "no"});
    EXPECT_EQ(apply(R"({"assets":{"logo":"https://)" + backend.host() + R"(/missing.png"}})"),
              HomePolicy::Outcome::Applied);
    EXPECT_EQ(VTSettings::getSetting("LogoFilename"), "c:\\old\\logo");
    // The body of the 404 reply must not end up on disk as a logo.
    EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(HomePolicy::kLogoPath)));
}

TEST_F(HomeJobTest, OnlyAGoodReplyVerifiesTheDevice)
{
    // The test harness's status file turns the back end's reply into a final 403, 404 or 429.
    curl->setTestMode(true);
    homeCodePath = "C:\\ProgramData\\KYV Connect\\homeCode.txt";
    // Starts as failed, so that the passes with an error code can show they leave it so and the
    // last pass can show it cleared.
    verifyFailed = true;
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "{}"});
    HomeJob job = makeJob();
    for (const char* code : {"403", "404", "429"}) {
        // The temporary stream closes at the end of this statement, so the code is on disk before
        // the pass reads it.
        std::ofstream(WinPath::toHost(homeCodePath)) << code;
        pass(job);
        EXPECT_TRUE(verifyFailed) << code;
    }
    EXPECT_TRUE(noticesWith(6).empty());
    // The reply's document is {} and lacks assets, so the device is verified by the status alone,
    // not by whether the document can be applied.
    std::ofstream(WinPath::toHost(homeCodePath)) << "200";
    pass(job);
    EXPECT_FALSE(verifyFailed);
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 1);
}

TEST_F(HomeJobTest, TheBridgeGetsTheParametersAndA503LeavesTheLastDocument)
{
    // With this at 1 the job asks the bridge instead of the back end, whose request list must stay
    // empty.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/home",
                  std::vector<TestBackend::Reply>{{200, R"({"assets":{"name":"Acme"},"uninstallKey":"bridge-K3y"})"},
                                                  {503, "busy"}});
    // Asks for a refreshed copy once: the first request carries refreshCache=1 and the second
    // doesn't.
    refreshCache[Home] = true;
    HomeJob job = makeJob();
    pass(job);
    EXPECT_EQ(VTSettings::getSetting("ApplicationName"), "Acme KYV Connect");
    const std::string first = storedHome();
    pass(job);
    // The 503's body is logged but not stored, so the document of the first pass stays.
    EXPECT_EQ(storedHome(), first);
    EXPECT_EQ(triggers[Home].get(), 0);

    const auto received = bridge->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/home?refreshCache=1");
    // The bridge gets the same parameter text as the back end, but as the body of a POST and not
    // as a query.
    EXPECT_EQ(received[0].body, "gatewayMac=00155D0A0B0C&gatewayIp=MTkyLjE2OC4xLjE,");
    EXPECT_EQ(received[1].target, "/home");
    EXPECT_TRUE(backend.requests().empty());
    // A bad status causes no doubling wait and clears the trigger, unlike a reply with an unusable
    // document.
    EXPECT_TRUE(recordedSleeps().empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("getHome: kyvagentv2 bad return code: 503"));
    EXPECT_THAT(text, HasSubstr("getHome: kyvagentv2 bad return resp: busy"));
    EXPECT_THAT(text, Not(HasSubstr("bridge-K3y")));
}

TEST_F(HomeJobTest, TheDelayAfterConnectingHoldsOneFetch)
{
    // A full document is used because a bad one would add its own wait to the recorded list.
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, fullDocument()});
    delayNextHome = true;
    HomeJob job = makeJob();
    pass(job);
    EXPECT_FALSE(delayNextHome);
    // The delay is taken in slices: 50 waits of 100 milliseconds make 5 seconds.
    EXPECT_EQ(recordedSleeps(), std::vector<std::chrono::milliseconds>(50, std::chrono::milliseconds(100)));
    pass(job);
    // The count is still 50, so the second pass went straight to the fetch.
    EXPECT_EQ(recordedSleeps().size(), 50u);
}

} // namespace

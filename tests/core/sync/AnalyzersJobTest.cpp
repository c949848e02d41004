/*
 * Drives the job that fetches a list of analyzers, runs the check each entry names, shows failures
 * to the front end and posts the failed codes as one JSON array. A test routes the list on a
 * simulated back end or bridge, sets the fields that the hooks and conditions read, and calls
 * fire() to run the job once. The outcome is read from the notices kept by TestNotifyer, the
 * posted bodies, the recorded sleeps and the log. Other tests call the checks from
 * AnalyzerChecks::table directly; there a check returns the code it was given when it fails and 0
 * when it passes.
 */
#include "JobFixture.h"

#include "core/server/Notifyer.h"
#include "core/sync/AnalyzerChecks.h"
#include "core/sync/AnalyzersJob.h"
#include "corelib/VTSettings.h"
#include "platform/registry/Registry.h"

#include "support/KyvsimRun.h"

#include <gmock/gmock.h>

#include <set>

using namespace jobtest;
using kyv::platform::Registry;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The server's face for the checks: the registry and the adapters are the
// simulated ones; the running services and the reboot state are the test's.
class TestNotifyer : public Notifyer {
public:
    void notifyGUI(int code, int64_t value, const char* text) override
    {
        // A null text is stored as an empty one, since a std::string cannot be built from a null
        // pointer.
        notices.push_back({code, value, text ? text : ""});
    }
    bool needsReboot() override { return reboot; }
    std::vector<std::string> getMachineMultiString(const std::string& keyPath, const std::string& name) override
    {
        return VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, keyPath, name);
    }
    bool machineRegistryValueExists(const std::string& keyPath, const std::string& name) override
    {
        return VTSettings::registryValueExists(VTSettings::RootKey::LocalMachine, keyPath, name);
    }
    // A service runs only if the test put its exact name in the set; by default none does.
    bool isServiceRunning(const std::string& serviceName) override { return running.count(serviceName) > 0; }
    AdapterList getConnectedAdapters() override { return KYVAdapters::getConnectedAdapters(false); }
    // The log methods write to the common log because the tests read the messages of the checks
    // back through logText().
    void logDebug(const std::string& text) override { KYV_LOG(LOG_DEBUG, text); }
    void logInfo(const std::string& text) override { KYV_LOG(LOG_INFO, text); }
    void logWarning(const std::string& text) override { KYV_LOG(LOG_WARN, text); }
    void logError(const std::string& text) override { KYV_LOG(LOG_ERROR, text); }
    void requestLogUpload() override { }
    bool notifyGUIFields(int, const Fields&) override { return true; }

    std::vector<Notice> notices;
    bool reboot = false;
    std::set<std::string> running;
};

// The server, the switches and the command list are members because the job's hooks point at them.
// A job from makeJob() must therefore not outlive the fixture.
class AnalyzersJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // The report gets a good answer by default, so a test only has to route the list itself.
        backend.route("POST", "/v1/agent/analysis", TestBackend::Reply{200, "{}"});
    }

    AnalyzersJob makeJob()
    {
        // The lambda over a switch reads it when the job calls it, not when the job is made, so a
        // test may still change the field after makeJob(). The hooks below work the same way.
        AnalyzerChecks::Conditions conditions{{"open_gl", [this] { return openGlMissing; }},
                                              {"dnschangefailure", [] { return false; }}};
        AnalyzersJob::Hooks hooks;
        hooks.server = &server;
        hooks.wintunFailed = [this] { return wintunFailed; };
        hooks.certificateInstallFailed = [this] { return certificateFailed; };
        hooks.postReport = [this](const std::string& report) { curl->postAnalysisResponse(report); };
        hooks.command = [this](const std::string& command) { commands.push_back(command); };
        return AnalyzersJob(env, AnalyzerChecks::table(conditions), hooks);
    }
    // Expects the trigger to drop even when the list turns out unusable; whether the run counted
    // as done shows only in isOlderThan(). A failed ASSERT leaves this helper but not the test
    // that called it.
    void fire(AnalyzersJob& job)
    {
        triggers[Analyzers].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[Analyzers].get(), 0);
    }
    // The fetch of the list can land among the same recorded requests, so only the report path is
    // picked, in the order of arrival.
    std::vector<std::string> reports()
    {
        std::vector<std::string> bodies;
        for (const auto& request : backend.requests())
            if (request.path == "/v1/agent/analysis")
                bodies.push_back(request.body);
        return bodies;
    }
    static void setForwarders(const std::vector<std::string>& forwarders)
    {
        // Creates the key first and names the same 64-bit view in both calls, so the value lands
        // under the key just made. An empty vector still writes the value, with no entries.
        Registry::createKey(std::string("HKLM\\") + AnalyzerChecks::kDnsParameters, Registry::View::Native64);
        Registry::setValue(std::string("HKLM\\") + AnalyzerChecks::kDnsParameters, "Forwarders",
                           Registry::View::Native64, Registry::Value::multiText(forwarders));
    }

    TestNotifyer server;
    bool openGlMissing = false;
    bool wintunFailed = false;
    bool certificateFailed = false;
    std::vector<std::string> commands;
};

} // namespace

TEST_F(AnalyzersJobTest, FailedChecksAreShownAndReportedInListOrder)
{
    setForwarders({"8.8.8.8", "172.16.0.1"});
    server.reboot = true;
    server.running = {"ConflictSvc", "OtherSvc"};
    // Besides the checks that count, the list carries entries that must not stop it: an unknown
    // name, a service parameter whose value is a number, and an entry without an analyzer. Codes 4
    // and 6 must therefore stay out of the report.
    backend.route("GET", "/v1/agent/analyzers/1",
                  TestBackend::Reply{200, R"([{"analyzer":"needReboot","error_code":7,"error_title":"T","error_message":"M"},)"
                                          R"({"analyzer":"open_gl","error_code":3},)"
                                          R"({"analyzer":"not_known","error_code":4},)"
                                          R"({"analyzer":"dnsforwarders","error_code":5,"error_title":"Fwd"},)"
                                          R"({"analyzer":"service_conflict","error_code":9,"params":[)"
                                          R"({"value":"ConflictSvc","name":"Conflict"},{"value":"OtherSvc","name":"Other"},)"
                                          R"({"value":"Stopped","name":"S"},{"value":5}]},)"
                                          R"({"error_code":6}])"});
    AnalyzersJob job = makeJob();
    fire(job);

    std::vector<std::pair<int, std::string>> shown;
    for (const Notice& notice : server.notices)
        shown.emplace_back(notice.code, notice.text);
    const std::string conflict = R"({"title":"Default title","message":"Default message"})";
    // service_conflict gives one notice for each of its two running services and none for Stopped.
    // Title and message fall back to the defaults separately: the forwarder entry keeps its own
    // title beside the default message.
    EXPECT_EQ(shown, (std::vector<std::pair<int, std::string>>{
                         {20, R"({"title":"T","message":"M"})"},
                         {30, R"({"title":"Default title","message":"Default message"})"},
                         {20, R"({"title":"Fwd","message":"Default message"})"},
                         {20, conflict},
                         {20, conflict},
                     }));
    // Code 9 appears once despite the two conflict notices. Code 3 is absent: open_gl is shown
    // with notice code 30 but does not go into the report.
    EXPECT_EQ(reports(), (std::vector<std::string>{"[7,5,9]"}));
    // A recent time stamp on the trigger marks the run as done; a run that backs off leaves it
    // old.
    EXPECT_FALSE(triggers[Analyzers].isOlderThan(10));
    EXPECT_TRUE(commands.empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Running needRebootanalyzer"));
    EXPECT_THAT(text, Not(HasSubstr("Running not_known")));
    EXPECT_THAT(text, HasSubstr("Json object conflict service_name or display_name isn't string type"));
}

TEST_F(AnalyzersJobTest, PrivateRangesAreThoseOfRfc1918)
{
    struct Case {
        const char* address;
        bool inRange;
    };
    // Only 172.16 to 172.31 count in the 172 block, so 15 and 32 sit just outside its two edges.
    // Too few parts, or a part that is no number, make the answer false.
    const Case cases[] = {{"10.1.2.3", true}, {"192.168.0.1", true}, {"172.16.0.1", true}, {"172.31.255.1", true}, {"172.15.0.1", false}, {"172.32.0.1", false}, {"172.16", false}, {"8.8.8.8", false}, {"172.x.0.1", false}, {"192.169.0.1", false}};
    for (const Case& c : cases)
        EXPECT_EQ(AnalyzerChecks::isInRfc1918Range(server, c.address), c.inRange) << c.address;
    EXPECT_THAT(logText(), HasSubstr("Ip 172.16 doesn't have 4 parts when split by '.' skipping"));

    // Forwarders outside the ranges pass; none at all fails the "no forwarder" check.
    AnalyzerChecks::Table table = AnalyzerChecks::table({});
    setForwarders({"172.15.0.1"});
    EXPECT_EQ(table.at("dnsforwarders")(server, nullptr, 5, "t"), 0);
    EXPECT_EQ(table.at("dnsnoforwarder")(server, nullptr, 6, "t"), 0);
    // Leaves the value present but without entries, which counts as having no forwarder.
    setForwarders({});
    EXPECT_EQ(table.at("dnsnoforwarder")(server, nullptr, 6, "t"), 6);
    EXPECT_EQ(table.at("dns_conflict")(server, nullptr, 8, "t"), 0);
    // This value alone turns dns_conflict from 0 to 8. Its key is already there from
    // setForwarders.
    Registry::setValue(std::string("HKLM\\") + AnalyzerChecks::kDnsParameters, "ListenAddresses",
                       Registry::View::Native64, Registry::Value::multiText({"10.0.0.1"}));
    EXPECT_EQ(table.at("dns_conflict")(server, nullptr, 8, "t"), 8);
}

TEST_F(AnalyzersJobTest, UnusableListsBackOffAndPostNothing)
{
    // Replies are served in order, one for each fire(). The first five are not complete JSON;
    // among them, 1048576 opening brackets check that extreme nesting is refused like other bad
    // text. The sixth is valid but an object, and the seventh is a list whose members have wrong
    // types.
    backend.route("GET", "/v1/agent/analyzers/1",
                  std::vector<TestBackend::Reply>{{200, "not json"}, {200, std::string(1 << 20, '[')}, {200, "{"}, {200, "<html>"}, {200, "nul"}, {200, R"({"analyzer":"needReboot","error_code":7})"}, {200, R"([{"analyzer":"needReboot","error_code":"7"},)"
                                                                                                                                                                                                              R"({"analyzer":["needReboot"]},"x",7])"}});
    server.reboot = true;
    AnalyzersJob job = makeJob();
    for (int i = 0; i < 5; ++i) {
        fire(job);
        EXPECT_TRUE(triggers[Analyzers].isOlderThan(10)) << i;
    }
    using std::chrono::seconds;
    // The wait doubles with each failure in a row. It is compared here, before the next runs,
    // while the list holds nothing but these five sleeps.
    EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)}));
    // An object where the list belongs: done, nothing reported.
    fire(job);
    EXPECT_FALSE(triggers[Analyzers].isOlderThan(10));
    EXPECT_TRUE(reports().empty());
    // Wrong member types: the code reads as 0, so the failed check is shown but not reported.
    fire(job);
    // Entries that are no objects, or whose analyzer is an array, are passed over. The report is
    // posted even when no code is left, as an empty array.
    EXPECT_EQ(reports(), (std::vector<std::string>{"[]"}));
    ASSERT_EQ(server.notices.size(), 1u);
    EXPECT_EQ(server.notices[0].code, 20);
    // Five unparsable replies plus the object, which logs the same line although it does not back
    // off.
    EXPECT_EQ(count(logText(), "Invalid json from analyzers api, will try again next time"), 6u);
}

TEST_F(AnalyzersJobTest, BothInstallFailuresPauseUntilRestart)
{
    // This setting sends the job to the agent's bridge, which is why the list is routed there and
    // not on the back end.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/analyzers", TestBackend::Reply{200, "[]"});
    wintunFailed = true;
    certificateFailed = true;
    AnalyzersJob job = makeJob();
    fire(job);
    // Both failures together give one command, not two. Its -1 stands where a number of minutes
    // would be, for the pause that lasts until restart, and the newline at the end is part of the
    // text.
    EXPECT_EQ(commands, (std::vector<std::string>{"{\"cmd\":2,\"minutes\":-1}\n"}));
    // The report goes straight to the back end on the agent path too.
    EXPECT_EQ(reports(), (std::vector<std::string>{"[]"}));
    // The pause comes from the install failures, so the verify state must stay as it was.
    EXPECT_FALSE(verifyFailed);
    EXPECT_THAT(logText(), HasSubstr("Both wintun failure and ca cert failure set, pausing"));
}

TEST_F(AnalyzersJobTest, IPv6OnAPhysicalAdapterFailsAndTheTunnelsAreLeftOut)
{
    AnalyzerChecks::Table table = AnalyzerChecks::table({});
    // Runs the simulator's command and gives back its status. Starting from -1 keeps a run that
    // sets no status from being taken for a success.
    const auto kyvsim = [](const std::vector<std::string>& args) {
        int status = -1;
        runKyvsim(args, &status);
        return status;
    };
    ASSERT_EQ(kyvsim({"adapter", "add", "KYV Adapter", "--type", "53", "--status", "up", "--address", "10.8.0.2/24",
                      "--ipv6", "1"}),
              0);
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--address", "192.168.1.20/24",
                      "--gateway", "192.168.1.1", "--ipv6", "0"}),
              0);
    // Only the tunnel has IPv6 at this point, and it is left out, so the check passes. Turning
    // IPv6 on for Ethernet makes the same check return 12.
    EXPECT_EQ(table.at("ipv6_check")(server, nullptr, 12, "t"), 0);
    ASSERT_EQ(kyvsim({"adapter", "set", "Ethernet", "--ipv6", "1"}), 0);
    EXPECT_EQ(table.at("ipv6_check")(server, nullptr, 12, "t"), 12);
    ASSERT_EQ(server.notices.size(), 1u);
    EXPECT_EQ(server.notices[0].code, 20);
    const std::string text = logText();
    // One line for both calls together: Ethernet in the second, and none for the tunnel in either.
    EXPECT_EQ(count(text, "has ipv6 enabled, notifying of this fact"), 1u);
    EXPECT_THAT(text, HasSubstr("Found IPV6 on at least one connected adapter, notifying portal and gui"));
}

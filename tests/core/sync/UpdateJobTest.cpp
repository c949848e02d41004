#include "JobFixture.h"

#include "common/OSInfo.h"
#include "core/protection/ServerEdition.h"
#include "core/sync/UpdateJob.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/sim/MachineFacts.h"
#include "platform/sim/StandinCommands.h"

#include <gmock/gmock.h>

#include <json-c/json.h>

#include <filesystem>

using namespace jobtest;
using kyv::platform::MachineFacts;
using kyv::platform::StandinCommands;
using kyv::platform::WinPath;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The blanks in this path matter: the command line works only if the path is quoted exactly once.
const std::string kUpdater = "C:\\Program Files\\KYV Connect\\Updater\\kyvupdater.exe";

class UpdateJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // The updater is the stand-in program under the updater's name; its answer is scripted.
        const auto link = WinPath::toHost(kUpdater);
        // The directory has to exist first, as creating the link would otherwise throw.
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(StandinCommands::program(), link);
        // The pattern has a closing quote before --version, so it matches only a command line in
        // which the path is quoted.
        StandinCommands::addScript({0, "*kyvupdater.exe\" --version", "88\n", "", 0, false});
    }

    UpdateJob::Hooks hooks()
    {
        UpdateJob::Hooks hooks;
        hooks.dnsServerMode = [this] { return dnsServer; };
        hooks.windowsServer = [] { return isWindowsServer(); };
        hooks.connected = [this] { return connected; };
        hooks.addKyvIpToAdDns = [this] { return adDnsAddress; };
        hooks.addDnsARecord = [this] { upkeep.push_back("add"); };
        hooks.removeDnsARecord = [this] { upkeep.push_back("remove"); };
        hooks.guiVersion = [this] { return guiVersion; };
        hooks.updaterVersion = [] { return UpdateJob::updaterVersion(kUpdater); };
        return hooks;
    }
    // Expects the trigger to be consumed whatever the reply was: the tests also use this helper
    // with a 401 and a 500.
    void fire(UpdateJob& job)
    {
        triggers[Update].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[Update].get(), 0);
    }
    static int deviceTypeOf(const std::string& body)
    {
        json_object* parsed = json_tokener_parse(body.c_str());
        json_object* member = nullptr;
        // Gives -1 both for a body that does not parse and for one without the member, so neither
        // can pass as a real type. The member belongs to the parsed object, so its number is read
        // before that object is released.
        const int type = parsed && json_object_object_get_ex(parsed, "device_type_id", &member) ? json_object_get_int(member) : -1;
        json_object_put(parsed);
        return type;
    }

    bool dnsServer = false;
    bool connected = false;
    std::string adDnsAddress;
    std::string guiVersion;
    std::vector<std::string> upkeep;
};

} // namespace

TEST_F(UpdateJobTest, TheReportGoesUpInOrderAndAnAcceptedOneIsStamped)
{
    backend.route("POST", "/v1/agent/update", TestBackend::Reply{200, "{}"});
    UpdateJob job(env, hooks());
    fire(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/v1/agent/update");
    // Compared as one text, so the order of the members and the types of their values count too:
    // the updater's version is a string, the word size a number. There is no "guiVersion", because
    // the hook returned an empty one.
    EXPECT_EQ(received[0].body, R"({"os_edition":"11","os_build":"22631","os_type_id":1,"device_type_id":1,)"
                                R"("coreVersion":"5.6.19","osWordSize":64,"updaterVersion":"88","device_name":")" +
                  getComputerName() + R"(","is_dns_server":false})");
    EXPECT_FALSE(triggers[Update].isOlderThan(10));
    EXPECT_EQ(VTSettings::getSetting("firstrun"), "no");
    EXPECT_TRUE(upkeep.empty());
    EXPECT_THAT(logText(), HasSubstr("Updater --version is 88"));
}

// Each row starts from the same baseline, which gives type 1, and changes only the facts it names.
// Battery flags 1 and 8 and a failed power query give type 2, flag 255 stays at 1, and a server
// edition or the DNS server role gives 3.
TEST_F(UpdateJobTest, DeviceTypeFollowsThePowerStatusAndTheEdition)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> facts;
        bool dnsServer;
        int type;
    };
    const Case cases[] = {
        {{}, false, 1},
        {{{"battery_flag", "1"}}, false, 2},
        {{{"battery_flag", "8"}}, false, 2},
        {{{"battery_flag", "255"}}, false, 1},
        {{{"power_query", "0"}}, false, 2},
        {{{"product_type", "3"}, {"build", "20348"}}, false, 3},
        {{}, true, 3},
    };
    for (const Case& c : cases) {
        // Set again for every row, since the facts outlast a loop round: the failed power query of
        // one row would otherwise still apply in the rows after it.
        MachineFacts::set("battery_flag", "128");
        MachineFacts::set("power_query", "1");
        MachineFacts::set("product_type", "1");
        MachineFacts::set("build", "22631");
        for (const auto& [name, value] : c.facts)
            MachineFacts::set(name, value);
        dnsServer = c.dnsServer;
        UpdateJob job(env, hooks());
        const std::string body = job.body();
        EXPECT_EQ(deviceTypeOf(body), c.type) << body;
        // Compares in both directions: the server edition row gets type 3 as well, but must not
        // report itself as a DNS server.
        EXPECT_EQ(body.find("\"is_dns_server\":true") != std::string::npos, c.dnsServer) << body;
    }
    // Only the row with power_query 0 logs the error, so an unusual battery flag is not treated as
    // a failed query.
    EXPECT_EQ(count(logText(), "error getting system power status."), 1u);
}

TEST_F(UpdateJobTest, TheUpdaterIsAskedForItsVersionWhetherItsServicePathIsQuotedOrNot)
{
    // The service manager holds a path with blanks in quotes.
    for (const std::string& path : {kUpdater, "\"" + kUpdater + "\""})
        EXPECT_EQ(UpdateJob::updaterVersion(path), 88) << path;
    EXPECT_THAT(logText(), Not(HasSubstr("exited with code")));
}

TEST_F(UpdateJobTest, OptionalMembersAndTheDirectoryDnsUpkeep)
{
    // This later script takes the place of the one from SetUp for the same pattern. The answer
    // holds no number, so the report leaves "updaterVersion" out instead of sending a zero.
    StandinCommands::addScript({0, "*kyvupdater.exe\" --version", "no version\n", "", 0, false});
    guiVersion = "5.6.18";
    dnsServer = true;
    UpdateJob job(env, hooks());
    const std::string body = job.body();
    EXPECT_THAT(body, HasSubstr(R"("coreVersion":"5.6.19","guiVersion":"5.6.18","osWordSize":64,"device_name")"));
    EXPECT_EQ(UpdateJob::updaterVersion(""), 0);

    backend.route("POST", "/v1/agent/update", TestBackend::Reply{200, "{}"});
    fire(job);
    connected = true;
    fire(job);
    adDnsAddress = "10.8.0.2";
    fire(job);
    EXPECT_EQ(upkeep, (std::vector<std::string>{"remove", "remove", "add"}));
    EXPECT_THAT(logText(), HasSubstr("Unable to determine current updater path to check it's version"));
}

// The 401 and the 500 leave the stamp old and "firstrun" empty. The bridge's 200 then sets both
// although its body is not JSON, so for this report the status alone decides.
TEST_F(UpdateJobTest, OnlyAnAcceptedReportCountsAsSent)
{
    // Direct: a 401 is refused; then the bridge's error and its bare success.
    backend.route("POST", "/v1/agent/update", TestBackend::Reply{401, "{}"});
    UpdateJob job(env, hooks());
    fire(job);
    EXPECT_TRUE(triggers[Update].isOlderThan(10));
    EXPECT_EQ(VTSettings::getSetting("firstrun"), "");
    // As for every job, a refused device is unverified until the back end takes it again.
    EXPECT_TRUE(verifyFailed);
    verifyFailed = false;

    VTSettings::saveSetting("heartbeatSucceeded", "1");
    bridge->route("POST", "/update", std::vector<TestBackend::Reply>{{500, "busy"}, {200, "not json"}});
    fire(job);
    EXPECT_TRUE(triggers[Update].isOlderThan(10));
    EXPECT_EQ(VTSettings::getSetting("firstrun"), "");
    fire(job);
    EXPECT_FALSE(triggers[Update].isOlderThan(10));
    EXPECT_EQ(VTSettings::getSetting("firstrun"), "no");

    const auto bridged = bridge->requests();
    ASSERT_EQ(bridged.size(), 2u);
    EXPECT_THAT(bridged[0].body, HasSubstr(R"("os_type_id":1)"));
    // Still the one direct request from the start: after the bridge's error the job did not turn
    // to the back end.
    EXPECT_EQ(backend.requests().size(), 1u);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("sendUpdate: kyvagentv2 bad return code: 500"));
    EXPECT_EQ(count(text, "kyvagentV2 returned null or invalid json"), 0u);
}

TEST_F(UpdateJobTest, AnOversizedOrHostileReplyIsPostedOnce)
{
    // A megabyte of plain text, a cut-off array and a valid object: each comes with a 200, so each
    // counts as accepted and none causes a second post.
    for (const std::string& reply : {std::string(1 << 20, 'x'), std::string("[1,2"), std::string("{\"a\":{}}")}) {
        // Emptied in each round so that the count below belongs to this reply alone.
        backend.clearRequests();
        backend.route("POST", "/v1/agent/update", TestBackend::Reply{200, reply});
        UpdateJob job(env, hooks());
        fire(job);
        EXPECT_EQ(backend.requests().size(), 1u);
        EXPECT_FALSE(triggers[Update].isOlderThan(10));
    }
}

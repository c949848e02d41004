#include "CoreClient.h"
#include "CoreRun.h"

#include "corelib/VTSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sim/MachineFacts.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/sim/StandinCommands.h"
#include "platform/host/WinPath.h"

#include "support/KyvsimRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using kyv::platform::Registry;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;
using SCM = kyv::platform::ServiceControlManager;

struct Expected {
    int code;
    int64_t state = -999;
};

struct CommandCase {
    const char* line;
    // The notifications after the acknowledgement, in this order (others may come between).
    std::vector<Expected> then;
    // What must hold afterwards, beyond the notifications.
    std::function<void(CoreClient&, size_t ack)> check;
};

constexpr int64_t cmdBarrier = 5;

int64_t now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

std::string lztFilters()
{
    return runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"});
}

std::string verdictFor(const std::string& address)
{
    const std::string out = runKyvsim({"wfp", "classify", "--remote", address});
    return out.substr(0, out.find_first_of("\t\n"));
}

// The engine's LAN ZeroTrust filters once they are there (present) or gone
// (!present); the limit only guards against a hang.
bool lztFiltersReach(bool present)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lztFilters().empty() == present) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class CommandTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A user profile whose desktop the zip-logs command may use.
        const std::string profiles = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-7";
        Registry::createKey(profiles, Registry::View::Native64);
        Registry::setValue(profiles, "ProfileImagePath", Registry::View::Native64,
                           Registry::Value::text("C:\\Users\\alice"));
        std::filesystem::create_directories(WinPath::toHost("C:\\Users\\alice\\Desktop"));
        std::filesystem::create_directories(WinPath::toHost("C:\\Users\\alice\\Archive"));
        VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    }

    CoreRun m_core;
};

} // namespace

TEST_F(CommandTableTest, EveryCommandIsAcknowledgedFirstAndAnsweredAsItSays)
{
    // A folder in the archive's place that cannot be removed makes the archive step fail.
    std::filesystem::create_directories(WinPath::toHost("C:\\Users\\alice\\Archive\\kyvlogs.zip\\kept"));
    // The user's own links in the names of the collection, to a folder and
    // a file only the service may read.
    const std::filesystem::path secrets = WinPath::toHost("C:\\Windows\\Secrets");
    const std::filesystem::path secret = WinPath::toHost("C:\\Windows\\secret.bin");
    std::filesystem::create_directories(secrets);
    std::ofstream(secrets / "keep.txt") << "root only";
    std::ofstream(secret) << "root only";
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_directories(WinPath::toHost("C:\\Users\\alice\\Planted"));
    std::filesystem::create_directory_symlink(secrets, WinPath::toHost("C:\\Users\\alice\\Planted\\kyvlogs"));
    std::filesystem::create_symlink(secret, WinPath::toHost("C:\\Users\\alice\\Planted\\kyvlogs.zip"));
    kyv::platform::Process core = m_core.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    ASSERT_TRUE(gui.connected());

    // Without a tunnel the core leaves Startup for Connecting and tries; the
    // failing attempt holds the phase (reported as Connecting) for the wait
    // before the next one.
    ASSERT_TRUE(gui.waitForPhase(1));
    for (int i = 0; i < 100 && CoreRun::coreLog().find("connectToVPN: cannot connect to") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The attempt's own reports (Connecting, then its status word) are in
    // before the commands go out.
    ASSERT_GE(gui.waitFor(CoreClient::code(1), 0, std::chrono::seconds(10)), 0);
    const std::string connecting = CoreRun::coreLog();
    EXPECT_EQ(linesWith(connecting, "Main: Starting VPN connection").size(), 1u) << "no retry at once";
    EXPECT_NE(connecting.find("Switching to connecting phase because we are done with startup phase"), std::string::npos);

    const std::vector<CommandCase> cases = {
        {R"({"cmd":0,"version":"5.6.19"})",
         {{26, 0}, {27}, {25, 0}, {29, 0}, {34, 0}, {28, 0}, {0, 1}},
         [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(34), ack);
             ASSERT_GE(at, 0);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"), "Ready");
             const int auth = client.waitFor(CoreClient::code(27), ack);
             EXPECT_TRUE(CoreClient::has(client.received()[auth].get(), "expires"));
             EXPECT_FALSE(CoreClient::has(client.received()[auth].get(), "version"));
         }},
        {R"({"cmd":1})", {}, nullptr},
        {R"({"cmd":3,"UDID":"11111111-2222-4333-8444-555555555555"})", {}, [](CoreClient&, size_t) { EXPECT_EQ(VTSettings::getSetting("UDID"), "11111111-2222-4333-8444-555555555555"); }},
        {R"({"cmd":3,"udid":""})", {}, [](CoreClient&, size_t) { EXPECT_EQ(VTSettings::getSetting("UDID"), "11111111-2222-4333-8444-555555555555"); }},
        {R"({"cmd":3,"udid":"x/../y"})", {}, [](CoreClient&, size_t) { EXPECT_EQ(VTSettings::getSetting("UDID"), "11111111-2222-4333-8444-555555555555"); }},
        {R"({"cmd":4})", {}, nullptr},
        {R"({"cmd":4,"level":4})", {}, nullptr},
        {R"({"cmd":5})", {}, nullptr},
        {R"({"cmd":5,"pause":1})", {}, nullptr},
        {R"({"cmd":6})", {}, nullptr},
        {R"({"cmd":6,"enable":1})", {}, nullptr},
        {R"({"cmd":7})", {}, nullptr},
        {R"({"cmd":8,"deviceName":"pc-7","pin":"864213"})", {{14}}, nullptr},
        {R"({"cmd":9})", {}, nullptr},
        {R"({"cmd":10})", {}, nullptr},
        {R"({"cmd":11,"state":1})", {{18, 1}}, nullptr},
        {R"({"cmd":13,"temp":""})", {{32}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(32), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"), "No guilog specified in zip logs request");
         }},
        {R"({"cmd":13,"guilog":"C:\\Users\\alice"})", {{32}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(32), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"), "No desktop path sent in zip logs request");
         }},
        {R"({"cmd":13,"guilog":"C:\\Users\\alice","desktop":"C:\\Windows\\System32"})", {{32}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(32), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"),
                       "Log folder is not a folder of a user profile");
         }},
        // The archive step fails (see above): the failure is answered and the copy stays.
        {R"({"cmd":13,"guilog":"C:\\Users\\alice","desktop":"C:\\Users\\alice\\Archive"})", {{32}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(32), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"),
                       "The logs could not be zipped; they were copied to C:\\Users\\alice\\Archive\\kyvlogs\\");
             EXPECT_EQ(client.waitFor(CoreClient::code(22), ack, std::chrono::milliseconds(0)), -1);
             EXPECT_TRUE(std::filesystem::exists(WinPath::toHost("C:\\Users\\alice\\Archive\\kyvlogs\\core.log")));
         }},
        // Links planted at the collection's names: nothing is collected,
        // nothing they lead to changes.
        {R"({"cmd":13,"guilog":"C:\\Users\\alice","desktop":"C:\\Users\\alice\\Planted"})", {{32}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(32), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "message"),
                       "The logs were not collected: remove C:\\Users\\alice\\Planted\\kyvlogs and "
                       "C:\\Users\\alice\\Planted\\kyvlogs.zip and try again.");
             EXPECT_EQ(client.waitFor(CoreClient::code(22), ack, std::chrono::milliseconds(0)), -1);
             const std::filesystem::path secrets = WinPath::toHost("C:\\Windows\\Secrets");
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(secrets), std::filesystem::directory_iterator()), 1);
             std::ifstream kept(secrets / "keep.txt");
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "root only");
             std::ifstream secret(WinPath::toHost("C:\\Windows\\secret.bin"));
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "root only");
             // The log's writer thread writes the line a little later.
             const std::string refused = "Error: collectLogs: C:\\Users\\alice\\Planted\\kyvlogs is a link, a file or a device";
             const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             while (CoreRun::coreLog().find(refused) == std::string::npos && std::chrono::steady_clock::now() < guard)
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             EXPECT_NE(CoreRun::coreLog().find(refused), std::string::npos);
         }},
        {R"({"cmd":13,"guilog":"C:\\Users\\alice","desktop":"C:\\Users\\alice\\Desktop"})", {{22}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(22), ack);
             // The archive's folder; the collected logs went into the archive.
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "text"), "C:\\Users\\alice\\Desktop");
             const std::filesystem::path archive = WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs.zip");
             ASSERT_TRUE(std::filesystem::exists(archive));
             EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);
             EXPECT_FALSE(std::filesystem::exists(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs")));
         }},
        {R"({"cmd":14})", {}, nullptr},
        // Sign-out runs the logout worker and waits for it.
        {R"({"cmd":15})", {}, [](CoreClient&, size_t) {
             // The log's writer thread may not have written the worker's
             // line yet when the acknowledgement arrives.
             const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::string log;
             size_t sent = std::string::npos;
             for (;;) {
                 log = CoreRun::coreLog();
                 sent = log.find(R"(Processing block of socket commands: {"cmd":15})");
                 if ((sent != std::string::npos && log.find("runLogout: ", sent) != std::string::npos) ||
                     std::chrono::steady_clock::now() > guard)
                     break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             ASSERT_NE(sent, std::string::npos);
             EXPECT_NE(log.find("runLogout: ", sent), std::string::npos);
         }},
        // The seeded document does not let the user pause (see the test after this one).
        {R"({"cmd":16,"pause":1,"minutes":15})", {}, [](CoreClient&, size_t) { EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), ""); }},
        {R"({"cmd":17})", {}, nullptr},
        // The last registration result is sent again, and none when none is stored.
        {R"({"cmd":18})", {}, [](CoreClient& client, size_t ack) {
             std::string stored;
             bool any = false;
             for (size_t i = 0; i < ack; ++i) {
                 if (CoreClient::intOf(client.received()[i].get(), "code") == 10) {
                     stored = CoreClient::textOf(client.received()[i].get(), "result");
                     any = true;
                 }
             }
             const int again = client.waitFor(CoreClient::code(10), ack, std::chrono::milliseconds(0));
             if (!any) {
                 EXPECT_EQ(again, -1);
                 return;
             }
             ASSERT_GE(again, 0);
             EXPECT_EQ(CoreClient::textOf(client.received()[again].get(), "result"), stored);
         }},
        {R"({"cmd":20})", {{35, 20}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(35), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "result"), "1");
         }},
        {R"({"cmd":2,"minutes":30})", {{0, 7}}, [](CoreClient&, size_t) {
             const int64_t until = std::stoll(VTSettings::getSetting("pauseUntil"));
             EXPECT_NEAR(static_cast<double>(until), static_cast<double>(now() + 1800), 5.0);
         }},
        {R"({"cmd":0})", {{0, 7}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(0, 7), ack);
             EXPECT_EQ(CoreClient::intOf(client.received()[at].get(), "phase"), 3);
         }},
        {R"({"cmd":2,"minutes":0})", {}, [](CoreClient&, size_t) { EXPECT_EQ(VTSettings::getSetting("pauseUntilRestart"), "1"); }},
        {R"({"cmd":1})", {}, [](CoreClient& client, size_t ack) {
             // Leaving the pause: Connecting, and the stored pause is gone.
             EXPECT_TRUE(client.waitForPhase(1));
             EXPECT_EQ(VTSettings::getSetting("pauseUntilRestart"), "");
             EXPECT_EQ(VTSettings::getSetting("pauseUntil"), "");
         }},
        {R"({"cmd":19})", {{35, 19}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(35), ack);
             // Neither service exists, so no lock came off.
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "result"), "1");
             // From here on no canned reply verifies the device again, so
             // the next unlock leaves it unverified. The files go too: a job
             // may already hold a path it read before.
             for (const char* canned : {"homePath", "identityPath", "ovpnPath", "conCertsPath", "lztPath", "tunnelWFPPath"}) {
                 std::filesystem::remove(kyv::platform::WinPath::toHost(VTSettings::getSetting(canned)));
                 VTSettings::deleteSetting(canned);
             }
             CoreRun::defineService();
             SCM::Config agent;
             agent.binaryPathName = "\"C:\\Program Files\\KYV Connect\\kyv_agent.exe\"";
             SCM::Handle handle;
             ASSERT_EQ(SCM::createService("KYVAgentV2", agent, kyv::platform::ServiceSecurity::kAllAccess, handle),
                       Win32Error::kSuccess);
         }},
        {R"({"cmd":19})", {{35, 19}}, [](CoreClient& client, size_t ack) {
             const int at = client.waitFor(CoreClient::code(35), ack);
             EXPECT_EQ(CoreClient::textOf(client.received()[at].get(), "result"), "0");
             EXPECT_EQ(VTSettings::getSetting("locked"), "0");
         }},
        // Unverified, the status is code 6 with state 0 alone. A home or
        // identity fetch that read its canned reply before the settings went
        // may still verify the device after the unlock; the status is then
        // the full one.
        {R"({"cmd":0})", {}, [](CoreClient& client, size_t ack) {
             // After the last unlock's answer.
             int last = client.waitFor(CoreClient::code(35, 19), 0);
             for (int at; (at = client.waitFor(CoreClient::code(35, 19), static_cast<size_t>(last) + 1,
                                               std::chrono::milliseconds(0))) >= 0;)
                 last = at;
             if (client.waitFor(CoreClient::code(6, 0), ack, std::chrono::milliseconds(0)) >= 0)
                 return;
             EXPECT_GE(client.waitFor(CoreClient::code(6, 1), static_cast<size_t>(last) + 1, std::chrono::milliseconds(0)), 0)
                 << "no code 6";
             EXPECT_GE(client.waitFor(CoreClient::code(0), ack, std::chrono::milliseconds(0)), 0);
         }},
        {R"({"cmd":42})", {}, nullptr},
    };

    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t before = gui.count();
        gui.send(std::string(c.line) + "\n");
        int command = CoreClient::intOf(CoreClient::Json(json_tokener_parse(c.line), json_object_put).get(), "cmd");
        // Acknowledgements of other clients' commands (the services ask for
        // the state) reach this client too while the core broadcasts.
        const int ack = gui.waitFor(
            [command](json_object* m) { return CoreClient::intOf(m, "code") == 4 && CoreClient::intOf(m, "cmd") == command; },
            before);
        ASSERT_GE(ack, 0) << "no acknowledgement";
        // Nothing of the command's own came before its acknowledgement. Work
        // an earlier command started (enrolment runs on its own thread) may
        // still report in between, so only this command's codes count.
        for (size_t i = before; i < static_cast<size_t>(ack); ++i) {
            const int code = CoreClient::intOf(gui.received()[i].get(), "code");
            // The state (code 0) goes to every client whenever any of them,
            // the updater service for one, asks for it.
            if (code == 0)
                continue;
            for (const Expected& e : c.then)
                EXPECT_NE(code, e.code) << "before the acknowledgement";
        }
        size_t from = static_cast<size_t>(ack) + 1;
        for (const Expected& e : c.then) {
            const int at = gui.waitFor(CoreClient::code(e.code, e.state), from);
            ASSERT_GE(at, 0) << "no code " << e.code;
            from = static_cast<size_t>(at) + 1;
        }
        // Commands run one after another: once a later one is acknowledged,
        // this one has finished.
        const size_t barrier = gui.count();
        gui.send("{\"cmd\":5,\"pause\":0}\n");
        ASSERT_GE(gui.waitFor(
                      [](json_object* m) {
                          return CoreClient::intOf(m, "code") == 4 && CoreClient::intOf(m, "cmd") == cmdBarrier;
                      },
                      barrier),
                  0);
        if (c.check)
            c.check(gui, static_cast<size_t>(ack));
    }

    // Every notification carries the phase, its step and (but for the
    // field-built ones) the version.
    for (const auto& message : gui.received()) {
        EXPECT_GE(CoreClient::intOf(message.get(), "phase"), 0);
        EXPECT_GE(CoreClient::intOf(message.get(), "phaseStep"), 0);
    }

    // A line that is no JSON ends its block with code 11, and its secrets stay out of the log.
    const size_t broken = gui.count();
    gui.send("{\"cmd\":8,\"deviceName\":\"pc-7\",\"deployKey\":\"dk-97531\n{\"cmd\":1}\n");
    EXPECT_GE(gui.waitFor(CoreClient::code(11, 0), broken), 0);

    // Quit restarts the agent's and the core's services and ends the core
    // with -1, which has the service manager start the service anew.
    const size_t before = gui.count();
    gui.send("{\"cmd\":12}\n");
    EXPECT_GE(gui.waitFor(CoreClient::code(4, -999), before), 0);
    EXPECT_EQ(CoreRun::waitForExit(core, std::chrono::seconds(90)), 0xFFFFFFFFu) << CoreRun::serviceLog();
    std::vector<std::string> restarts;
    std::string errors;
    for (const auto& run : kyv::platform::StandinCommands::journal("powershell")) {
        // The logs are zipped in process: no folder of a command reaches a command line.
        EXPECT_EQ(run.commandLine.find("Archive"), std::string::npos) << run.commandLine;
        if (run.commandLine.find("Restart-Service") == std::string::npos)
            continue;
        restarts.push_back(std::to_string(run.exitCode) + " " + run.commandLine);
        errors += run.stderrText;
    }
    // Neither start succeeds here: the agent's program is not installed, and
    // the service's core finds this console copy still running and leaves.
    EXPECT_EQ(restarts, (std::vector<std::string>{"1 powershell.exe -NonInteractive Get-Service -Name 'KYVAgentV2' | Restart-Service", "1 powershell.exe -NonInteractive Get-Service -Name 'KYV Connect' | Restart-Service"}))
        << errors;
    EXPECT_NE(errors.find("'KYVAgentV2 (KYVAgentV2)' cannot be started due to the following error: error 2."),
              std::string::npos)
        << errors;
    EXPECT_NE(CoreRun::serviceLog().find("Another instance is already running with pid:" + std::to_string(core.id())),
              std::string::npos);
    {
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        SCM::Handle service;
        ASSERT_EQ(SCM::openService("KYV Connect", kyv::platform::ServiceSecurity::kAllAccess, service), Win32Error::kSuccess);
        SCM::Status status;
        ASSERT_EQ(SCM::queryStatus(service, status), Win32Error::kSuccess);
        EXPECT_TRUE(status.currentState != SCM::kStopped || status.processExitCode) << status.currentState;
        if (status.currentState != SCM::kStopped && SCM::controlService(service, SCM::kControlStop, status) == Win32Error::kSuccess) {
            for (int i = 0; i < 600 && SCM::queryStatus(service, status) == Win32Error::kSuccess && status.currentState != SCM::kStopped;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status.currentState, SCM::kStopped);
        unsetenv("KYV_SIM_ACCOUNT");
    }

    const std::string log = CoreRun::coreLog();
    EXPECT_EQ(log.find("864213"), std::string::npos) << "the PIN reached the log";
    EXPECT_EQ(log.find("dk-97531"), std::string::npos) << "the deploy key reached the log";
    EXPECT_NE(log.find("SOCKET: Unknown command JSON buffer "), std::string::npos);
    EXPECT_NE(log.find("SOCKET: Unknown command code 7"), std::string::npos);
    EXPECT_NE(log.find("SOCKET: Unknown command code 42"), std::string::npos);
    EXPECT_NE(log.find("CONNECTION: Gui sent reconnect but not connected, ignoring"), std::string::npos);
    EXPECT_NE(log.find("Main: Refusing empty or malformed UDID."), std::string::npos);
    EXPECT_NE(log.find("CONNECTION: Gui told us to quit, so quitting"), std::string::npos);
    EXPECT_NE(log.find("signal to pause LZT was received but this should be impossible"), std::string::npos);
    EXPECT_NE(log.find("Main: Invalid command for log level"), std::string::npos);
    EXPECT_NE(log.find("Main: Invalid command for pause fscan"), std::string::npos);
    EXPECT_NE(log.find("Main: Invalid command for local logging enable/disable"), std::string::npos);
    // Only the debug level set by command 4 lets this line through.
    EXPECT_NE(log.find("Main: Enabling local logging mode"), std::string::npos);
}

TEST_F(CommandTableTest, UninstallSucceedsWhenTheInstalledCaIsAlreadyGone)
{
    // The CA "injf" names is no longer in the machine store.
    VTSettings::saveSetting("injf", "0123456789abcdef0123456789abcdef01234567");
    kyv::platform::Process core = m_core.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    ASSERT_TRUE(gui.connected());

    const size_t before = gui.count();
    gui.send("{\"cmd\":20}\n");
    const int at = gui.waitFor(CoreClient::code(35, 20), before);
    ASSERT_GE(at, 0);
    EXPECT_EQ(CoreClient::textOf(gui.received()[at].get(), "result"), "1");
    EXPECT_EQ(VTSettings::getSetting("injf"), "");
}

TEST_F(CommandTableTest, APauseOfLanZeroTrustTakesItsFiltersAwayUntilTheResumeOrItsTime)
{
    // A document that lets the user pause and blocks a range of the LAN.
    std::ofstream(WinPath::toHost("C:\\ProgramData\\KYV Connect\\test-lzt.json"))
        << R"({"canDisable":true,"enabled":true,"adapterFilters":[{"adapterCIDR":"192.168.1.0/24","blockedCIDRs":["10.9.0.0/16"]}]})";
    // The tunnel stays paused: every disconnect of a connect attempt takes
    // the filters away, and this core has no tunnel to reach, so only a
    // core that never tries shows what the pause itself does.
    VTSettings::saveSetting("pauseUntilRestart", "1");
    ASSERT_TRUE(kyv::platform::MachineFacts::set("uptime_ms", "3600000"));
    kyv::platform::Process core = m_core.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    ASSERT_TRUE(gui.connected());
    ASSERT_TRUE(lztFiltersReach(true)) << "the document was never enforced";
    EXPECT_EQ(verdictFor("10.9.3.4"), "block");

    // Each command has finished once a later one is acknowledged.
    const auto sendAndFinish = [&gui](const std::string& line) {
        const size_t before = gui.count();
        gui.send(line + "\n");
        gui.send("{\"cmd\":5,\"pause\":0}\n");
        return gui.waitFor(
                   [](json_object* m) {
                       return CoreClient::intOf(m, "code") == 4 && CoreClient::intOf(m, "cmd") == cmdBarrier;
                   },
                   before) >= 0;
    };
    ASSERT_TRUE(sendAndFinish(R"({"cmd":16,"pause":1,"minutes":15})"));
    EXPECT_EQ(lztFilters(), "");
    EXPECT_EQ(verdictFor("10.9.3.4"), "permit");
    const std::string resume = VTSettings::getSetting("lztResumeTime");
    ASSERT_FALSE(resume.empty());
    EXPECT_NEAR(static_cast<double>(std::stoll(resume)), static_cast<double>(now() + 900), 5.0);

    // "minutes" 0 resumes at once.
    ASSERT_TRUE(sendAndFinish(R"({"cmd":16,"pause":1,"minutes":0})"));
    EXPECT_NE(lztFilters(), "");
    EXPECT_EQ(verdictFor("10.9.3.4"), "block");
    EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), "");

    // A pause of a minute ends by itself once the machine's clock passes it.
    ASSERT_TRUE(sendAndFinish(R"({"cmd":16,"pause":1,"minutes":1})"));
    EXPECT_EQ(lztFilters(), "");
    ASSERT_TRUE(kyv::platform::MachineFacts::set("clock_offset", "120"));
    ASSERT_TRUE(lztFiltersReach(true)) << "the timed resume brought nothing back";
    EXPECT_EQ(verdictFor("10.9.3.4"), "block");
    EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), "");

    CoreRun::interrupt(core);
    EXPECT_EQ(CoreRun::waitForExit(core), 0u);
    const std::string log = CoreRun::coreLog();
    EXPECT_EQ(log.find("signal to pause LZT was received but this should be impossible"), std::string::npos);
    EXPECT_NE(log.find("timers: resuming LZT on timer"), std::string::npos);
}

#include "CoreClient.h"
#include "CoreRun.h"

#include "corelib/VTSettings.h"
#include "platform/sim/MachineFacts.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

void stop(const kyv::platform::Process& core)
{
    CoreRun::interrupt(core);
    EXPECT_EQ(CoreRun::waitForExit(core), 0u);
}

} // namespace

TEST(PhaseTest, AConnectionThatComesUpReachesConnectedAndEveryClientHearsIt)
{
    CoreRun run;
    // Enrolled: start-up waits for the CA certificate job, which needs a UDID.
    VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    // The core program built with a connection manager whose tunnels always come up.
    fs::copy_file(SimRootGuard::binary("kyvcore_testconn"),
                  WinPath::toHost("C:\\Program Files\\KYV Connect\\kyvcore.exe"), fs::copy_options::overwrite_existing);
    kyv::platform::Process core = run.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    CoreClient watchdog(port, static_cast<char>(0xB8));
    ASSERT_TRUE(gui.connected());
    ASSERT_TRUE(watchdog.connected());

    const auto connected = [](json_object* m) {
        return CoreClient::intOf(m, "code") == 0 && CoreClient::intOf(m, "state") == 2 && CoreClient::intOf(m, "phase") == 2;
    };
    EXPECT_GE(gui.waitFor(connected, 0, std::chrono::seconds(20)), 0);
    EXPECT_GE(watchdog.waitFor(connected, 0, std::chrono::seconds(5)), 0);
    // The connect time follows, to the front end only.
    EXPECT_GE(gui.waitFor(CoreClient::code(12), 0, std::chrono::seconds(5)), 0);
    EXPECT_FALSE(VTSettings::getSetting("lastConnectDateTime").empty());
    // The Connected phase runs its steps.
    EXPECT_TRUE(gui.waitForPhase(2, 1));

    // A stop brings the tunnel down and the machine into Paused; the drop is
    // reported as the user's pause.
    const size_t before = gui.count();
    gui.send("{\"cmd\":2}\n");
    EXPECT_GE(gui.waitFor(CoreClient::code(0, 7), before, std::chrono::seconds(10)), 0);
    // Past the Paused phase's first step.
    EXPECT_TRUE(gui.waitForPhase(3, 1));
    stop(core);

    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("Main: Starting VPN connection"), std::string::npos);
    EXPECT_NE(log.find("last vpn state changed to "), std::string::npos);
    EXPECT_NE(log.find("PHASE Callback: connected 0"), std::string::npos);
    EXPECT_NE(log.find("PHASE Callback: paused 0"), std::string::npos);
    EXPECT_NE(log.find("No minutes sent in stop command"), std::string::npos);
}

// A tunnel whose back end reports nothing, as the agent's: the move into
// the Connected phase tells every client at once. The quiet program's
// watchdog period is an hour, so no periodic re-send can stand in for it.
TEST(PhaseTest, EnteringConnectedTellsEveryClientAtOnce)
{
    CoreRun run;
    VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    fs::copy_file(SimRootGuard::binary("kyvcore_quietconn"),
                  WinPath::toHost("C:\\Program Files\\KYV Connect\\kyvcore.exe"), fs::copy_options::overwrite_existing);
    kyv::platform::Process core = run.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    CoreClient watchdog(port, static_cast<char>(0xB8));
    ASSERT_TRUE(gui.connected());
    ASSERT_TRUE(watchdog.connected());
    const auto connected = [](json_object* m) {
        return CoreClient::intOf(m, "code") == 0 && CoreClient::intOf(m, "state") == 2 && CoreClient::intOf(m, "phase") == 2;
    };
    EXPECT_GE(gui.waitFor(connected, 0, std::chrono::seconds(20)), 0);
    EXPECT_GE(watchdog.waitFor(connected, 0, std::chrono::seconds(20)), 0);
    stop(core);
}

TEST(PhaseTest, ATimedPauseEndsByItself)
{
    CoreRun run;
    // Enrolled: start-up waits for the CA certificate job, which needs a UDID.
    VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    // The core reads the pause once, at its start; the machine's clock, not
    // the wall's, later passes it.
    using kyv::platform::MachineFacts;
    using kyv::platform::SystemInfo;
    VTSettings::saveSetting("pauseUntil", std::to_string(SystemInfo::unixTime() + 3600));
    kyv::platform::Process core = run.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);
    CoreClient gui(port);
    ASSERT_TRUE(gui.connected());

    // Paused while the time lies ahead, reported as the user's pause.
    EXPECT_TRUE(gui.waitForPhase(3, 0, std::chrono::seconds(10)));
    EXPECT_GE(gui.waitFor(CoreClient::code(0, 7)), 0);
    EXPECT_FALSE(VTSettings::getSetting("pauseUntil").empty());

    // Then the timers resume it as a start command would.
    ASSERT_TRUE(MachineFacts::set("clock_offset", "7200"));
    EXPECT_TRUE(gui.waitForPhase(1, 0, std::chrono::seconds(30)));
    EXPECT_EQ(VTSettings::getSetting("pauseUntil"), "");
    stop(core);
    EXPECT_NE(CoreRun::coreLog().find("timers: resuming SASE on timer"), std::string::npos);
}

TEST(PhaseTest, AUsersLanZeroTrustPauseOutlivesARestartUntilItsTime)
{
    using kyv::platform::MachineFacts;
    using kyv::platform::SystemInfo;
    const auto resumeTimeOf = [](CoreClient& gui, size_t from) {
        const int at = gui.waitFor(CoreClient::code(28), from);
        return at < 0 ? std::string("none") : CoreClient::textOf(gui.received()[at].get(), "resumetime");
    };
    {
        CoreRun run;
        // A policy that forbids the pause would end it at the first fetch.
        std::ofstream(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect\\test-lzt.json"))
            << R"({"canDisable":true,"enabled":false})";
        const std::string resume = std::to_string(SystemInfo::unixTime() + 3600);
        VTSettings::saveSetting("lztResumeTime", resume);
        kyv::platform::Process core = run.start();
        const int port = CoreRun::waitForPort();
        ASSERT_NE(port, 0);
        CoreClient gui(port);
        ASSERT_TRUE(gui.connected());
        gui.send("{\"cmd\":0}\n");
        EXPECT_EQ(resumeTimeOf(gui, 0), resume);
        EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), resume);

        // The machine's clock passes the resume time: the timers end the pause.
        const size_t before = gui.count();
        ASSERT_TRUE(MachineFacts::set("clock_offset", "7200"));
        // The LAN zero trust job's own fetches re-send the status meanwhile,
        // still with the resume time; the timers' status has none.
        EXPECT_GE(gui.waitFor(
                      [](json_object* m) {
                          return CoreClient::intOf(m, "code") == 28 && CoreClient::textOf(m, "resumetime").empty();
                      },
                      before),
                  0);
        EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), "");
        stop(core);
        const std::string log = CoreRun::coreLog();
        EXPECT_NE(log.find("LZT was paused previously, continuing pause state"), std::string::npos);
        EXPECT_NE(log.find("Main: Paused lzt"), std::string::npos);
        EXPECT_NE(log.find("timers: resuming LZT on timer"), std::string::npos);
    }
    {
        CoreRun run;
        VTSettings::saveSetting("lztResumeTime", std::to_string(SystemInfo::unixTime() - 10));
        kyv::platform::Process core = run.start();
        const int port = CoreRun::waitForPort();
        ASSERT_NE(port, 0);
        CoreClient gui(port);
        ASSERT_TRUE(gui.connected());
        gui.send("{\"cmd\":0}\n");
        EXPECT_EQ(resumeTimeOf(gui, 0), "");
        EXPECT_EQ(VTSettings::getSetting("lztResumeTime"), "");
        stop(core);
        EXPECT_EQ(CoreRun::coreLog().find("LZT was paused previously"), std::string::npos);
    }
}

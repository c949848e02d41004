/*
 * Drives a whole connection through its public calls and checks what its owner is told:
 * notification order, reported states, stored settings, adoption of a running OpenVPN, undoing of
 * routes left by an earlier run, and shutdown. Back ends answer from the script, so that is filled
 * in before start() runs init. Notifications arrive from a worker thread, so tests wait for them
 * instead of reading at once. Cleanup ends the workers, and what is queued later is dropped.
 */
#include "VpnFixture.h"

#include "common/ExitingFlag.h"
#include "core/vpn/IpsecLimits.h"
#include "platform/host/WinPath.h"
#include "support/DeathTestRoot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using kyv::platform::WinPath;

class VpnConn : public VpnTest { };

TEST_F(VpnConn, NotificationsArriveInQueueOrderAndTheIdleQueueResendsTheState)
{
    // The owner is declared before the connection, so it is destroyed after it and its callback
    // stays valid as long as the connection can call it. The other tests keep this order too.
    TestOwner owner;
    VTVPNConn connection;
    // Queued before the thread runs, so none of its idle polls come first.
    connection.notify(VpnNotify::kStatusWord, 3);
    connection.notify(VpnNotify::kAddress, 0, "10.8.0.6");
    connection.notify(VpnNotify::kState, VpnConnected);
    start(connection, owner);
    // The answer 2 is the position of the third notification, which shows that nothing slipped in
    // before or between the three queued ones.
    ASSERT_EQ(owner.waitFor(VpnNotify::kState, VpnConnected), 2);
    auto got = owner.received();
    EXPECT_EQ(got[0].code, VpnNotify::kStatusWord);
    EXPECT_EQ(got[0].value, 3);
    EXPECT_EQ(got[1].text, "10.8.0.6");
    // Nothing queued: once 301 polls found the queue empty, the current
    // state (Disconnected with no connection type) comes by itself.
    EXPECT_EQ(owner.waitFor(VpnNotify::kState, VpnDisconnected, 3), 3);

    ConsoleLogCapture log;
    connection.cleanup();
    // After the clean-up there is no thread left to deliver this, so it is logged and discarded.
    // The value 6 is used nowhere else in the test, which lets the loop below prove that it never
    // reached the owner.
    connection.notify(VpnNotify::kStatusWord, 6);
    EXPECT_TRUE(log.contains("cleaunup: Unknown VPN TYPE"));
    EXPECT_TRUE(log.contains("VTVPNConn::processNotifications done, clearing queue"));
    EXPECT_TRUE(log.contains("Quitting, so discarding notification with code 1 state 6"));
    for (const auto& n : owner.received())
        EXPECT_FALSE(n.code == VpnNotify::kStatusWord && n.value == 6);
}

TEST_F(VpnConn, StatesAndStatusWordsAreReportedAsTheConnectionTypeSays)
{
    TestOwner owner;
    VTVPNConn connection;
    start(connection, owner);
    // Setting the state still notifies the owner, and an ended OpenVPN arrives there as
    // VpnConnectionFailed, although getVpnState answers Disconnected while the type is None. The
    // status word is notified as -1, the same value its getter gives.
    connection.setOvpnState(VpnEnded);
    connection.setStatusWord(StatusAssigning);
    // Type None: nothing the back ends hold shows.
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
    EXPECT_EQ(connection.getStatusWord(), -1);
    ASSERT_GE(owner.waitFor(VpnNotify::kStatusWord, -1), 0);
    auto got = owner.received();
    EXPECT_EQ(got[0].code, VpnNotify::kState);
    EXPECT_EQ(got[0].value, VpnConnectionFailed);
    connection.cleanup();
}

TEST_F(VpnConn, TheRestrictionSettingReadsAsItsCode)
{
    VTVPNConn connection;
    // The rows run in order on one connection, so each depends on the one before. The second "3"
    // logs nothing because the code is already 4, while the empty text goes back to 0xFFFF without
    // a line. Reading stops at the first non-digit, so "2abc" counts as 2, and leading space is
    // skipped. "4" is a number with no mode; "none" and the twelve-digit value, too large for a
    // 32-bit int, are no usable number.
    const struct {
        const char* text;
        int code;
        const char* line; // nullptr: nothing logged
    } cases[] = {
        {"3", 4, "setVpnRestrict: Setting vpn mode to ipsec only"},
        {"3", 4, nullptr},
        {"", 0xFFFF, nullptr},
        {"2abc", 2, "setVpnRestrict: Setting vpn mode to ovpn only"},
        {"4", 0xFFFF, "setVpnRestrict: Bad setting. Setting vpn mode to restrict none"},
        {"1", 1, "setVpnRestrict: Setting vpn mode to wireguard only"},
        {" 0", 0xFFFF, "setVpnRestrict: Setting vpn mode to restrict none"},
        {"123456789012", 0xFFFF, "setVpnRestrict: Bad value. Setting to none"},
        {"none", 0xFFFF, "setVpnRestrict: Bad value. Setting to none"},
    };
    for (const auto& c : cases) {
        ConsoleLogCapture log;
        connection.setVpnRestrict(c.text);
        EXPECT_EQ(connection.vpnRestrict(), c.code) << c.text;
        if (c.line)
            EXPECT_TRUE(log.contains(c.line)) << c.text;
        else
            EXPECT_FALSE(log.contains("setVpnRestrict")) << c.text;
    }
}

TEST_F(VpnConn, GettersAnswerWhatTheSettersStored)
{
    VTVPNConn connection;
    EXPECT_FALSE(connection.hasOvpnCredentials());
    EXPECT_EQ(connection.getOvpnAuthText(), "");
    // A user name without a password is not enough: the text stays empty until both are there. It
    // then holds the user and the password on separate lines, the form OpenVPN reads for
    // auth-user-pass.
    connection.setOvpnCredentials("user", "");
    EXPECT_EQ(connection.getOvpnAuthText(), "");
    connection.setOvpnCredentials("user", "secret");
    EXPECT_TRUE(connection.hasOvpnCredentials());
    EXPECT_EQ(connection.getOvpnAuthText(), "user\nsecret");

    EXPECT_FALSE(connection.clearFailureFlags());
    connection.setDnsSuffix("corp.example");
    EXPECT_EQ(connection.getDnsSuffix(), "corp.example");
    {
        // Not connected: stored only.
        ConsoleLogCapture log;
        connection.setDnsSuffix("other.example");
        EXPECT_FALSE(log.contains("updateDeviceDnsSuffix"));
    }
    {
        ConsoleLogCapture log;
        // Four entries go in and two are counted, matching the two that have "//" in them. The
        // short "x" checks that a very small entry is handled as well.
        connection.setHttpHealthCheckHosts({"https://health.example:8443/check", "no-slashes", "x", "http://bare.example"});
        EXPECT_TRUE(log.contains("setHttpHealthCheckHosts: in hosts count: 4 local hosts count: 2"));
    }
    {
        ConsoleLogCapture log;
        connection.SetUseLocalDNS(true);
        connection.SetUseLocalDNS(true);
        connection.SetUseLocalDNS(false);
        const std::string text = log.text();
        // Equal first and last positions mean the line does not appear a second time: setting the
        // value it already has logs nothing.
        EXPECT_EQ(text.find("SetUseLocalDNS: Setting use local dns to 1"), text.rfind("SetUseLocalDNS: Setting use local dns to 1"));
        EXPECT_TRUE(log.contains("SetUseLocalDNS: Setting use local dns to 0"));
    }
}

TEST_F(VpnConn, AnAdoptedOpenVpnIsTheConnectionAndCleanupStopsItBeforeTheThreadsQuit)
{
    // The script must say this before start(), because init is where a running OpenVPN is looked
    // for and taken over. No connect call follows; the type and state checked below come from the
    // adoption alone.
    backendScript().managementAnswers = true;
    backendScript().adoptedConnected = true;
    TestOwner owner;
    VTVPNConn connection;
    start(connection, owner);
    EXPECT_TRUE(connection.doneParsingOvpnLog());
    EXPECT_EQ(connection.getConnectionType(), VpnType::OpenVpn);
    EXPECT_EQ(connection.getVpnState(), VpnConnected);
    EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnConnected), 0);

    ConsoleLogCapture log;
    connection.cleanup();
    EXPECT_TRUE(log.contains("cleanup: Disconnecting openvpn connection"));
    EXPECT_EQ(backendScript().openVpnStops, 1);
    // The stop ran while the worker threads (the termination-signal sender
    // among them) were still up.
    EXPECT_FALSE(backendScript().quittingAtOpenVpnStop);
}

TEST_F(VpnConn, AnEarlierRunsOpenVpnLogHasItsRoutesUndoneAtStart)
{
    // Both routes are put in place so that the undo has something real to remove; the list at the
    // end shows them gone, beyond the commands merely having run.
    ASSERT_EQ(kyvsim({"route", "add", "10.0.0.0", "255.0.0.0", "192.168.1.1", "7"}), 0);
    ASSERT_EQ(kyvsim({"route", "add", "10.3.0.0", "255.255.0.0", "192.168.1.1", "7"}), 0);
    const auto log = WinPath::toHost(VTVPNConn::kOvpnLog);
    std::filesystem::create_directories(log.parent_path());
    // Only the second and the last line are plain ADD commands, so exactly two DELETE commands
    // must follow. Each keeps its line's destination, mask and gateway, and "IF 7" is carried
    // over. The program path is written anew as c:\Windows, not copied from the log. The line
    // ending in "& calc" must be turned down as a whole, not cut at the "&".
    std::ofstream(log, std::ios::binary)
        << "2026-12-19 03:00:00 TEST ROUTES: 4/4 succeeded len=4 ret=1 a=0 u/d=up\n"
           "2026-12-19 03:00:00 C:\\WINDOWS\\system32\\route.exe ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1\n"
           "2026-12-19 03:00:00 C:\\WINDOWS\\system32\\route.exe DELETE 10.9.0.0 MASK 255.255.0.0 192.168.1.1\n"
           "2026-12-19 03:00:00 C:\\Temp\\system32\\route.exe ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1\n"
           "2026-12-19 03:00:00 C:\\WINDOWS\\system32\\route.exe ADD 10.2.0.0 MASK 255.255.0.0 192.168.1.1 & calc\n"
           "2026-12-19 03:00:00 C:\\WINDOWS\\system32\\route.exe ADD 10.3.0.0 MASK 255.255.0.0 192.168.1.1 IF 7\n";
    TestOwner owner;
    VTVPNConn connection;
    // The capture starts before init because the refused lines are logged while the old log is
    // being read.
    ConsoleLogCapture capture;
    start(connection, owner);
    EXPECT_GE(owner.waitFor(VpnNotify::kCleaningUp, 0), 0);
    connection.cleanup();
    // The start-up held the log, so the clean-up could not delete it first.
    EXPECT_EQ(backendScript().logRemovalAtShutdown, 32u);
    // The undo commands run in the background; their runs are journaled
    // when they end.
    std::string journal;
    // Polls for at most 3000 rounds of 10 ms, about 30 seconds plus the time of the tool's runs,
    // and stops as soon as two lines are there. The last journal read is kept for the checks that
    // follow.
    for (int i = 0; i < 3000 && std::count(journal.begin(), journal.end(), '\n') < 2; ++i) {
        journal = kyvsimOut({"cmd", "journal", "route"});
        if (std::count(journal.begin(), journal.end(), '\n') < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(journal.find("\tc:\\Windows\\system32\\route.exe DELETE 10.0.0.0 MASK 255.0.0.0 192.168.1.1\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\tc:\\Windows\\system32\\route.exe DELETE 10.3.0.0 MASK 255.255.0.0 192.168.1.1 IF 7\n"),
              std::string::npos)
        << journal;
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
    const std::string routes = kyvsimOut({"route", "list"});
    EXPECT_EQ(routes.find("10.0.0.0"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("10.3.0.0"), std::string::npos) << routes;
    // A DELETE is never recorded; lines that are no plain route.exe ADD of
    // addresses are not recorded, so they run nothing.
    EXPECT_TRUE(capture.contains("not recorded: C:\\Temp\\system32\\route.exe ADD 10.1.0.0"));
    EXPECT_TRUE(capture.contains("not recorded: C:\\WINDOWS\\system32\\route.exe ADD 10.2.0.0"));
    EXPECT_EQ(journal.find("10.1.0.0"), std::string::npos);
    EXPECT_EQ(journal.find("10.2.0.0"), std::string::npos);
    EXPECT_EQ(journal.find("10.9.0.0"), std::string::npos);
    std::filesystem::remove(log);
}

namespace {

// The exit wakes every wait, but the connection's workers keep serving it
// until its clean-up raises the quit flag, which must then end each of
// their waits at once. Each pause below would otherwise last an hour, so a
// clean-up that returns at all shows the quit flag ended them; the guard
// only turns a hang into a failure.
[[noreturn]] void cleanUpDuringTheExit()
{
    // These limits are shared by the whole process. Changing them is harmless to other tests
    // because this function runs in the death test's child process, which ends here.
    IpsecLimits& limits = IpsecLimits::current();
    limits.statsTick = limits.statePass = limits.disconnectionWait = std::chrono::hours(1);
    // The guard is detached because nobody could join it if the clean-up hangs. Its exit code 4
    // differs from the 3 of a failed init and the 0 of success, so the test's report tells the
    // cases apart.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fputs("the clean-up still waits for a worker\n", stderr);
        std::_Exit(4);
    }).detach();
    TestOwner owner;
    VTVPNConn connection;
    // The interval has to be set before init starts the thread that waits on it; otherwise its
    // first wait could be a short one and prove nothing.
    connection.setNotificationPollInterval(std::chrono::hours(1));
    if (connection.init(&owner, owner.callback()) != 0)
        std::_Exit(3);
    // The order is the case under test: the exit flag is raised while the workers are running, and
    // only then does the clean-up ask them to quit.
    setExiting();
    connection.cleanup();
    // Leaves at once, without destructors or static clean-up, so nothing after cleanup() can
    // affect the result and the sleeping guard thread does not matter.
    std::_Exit(0);
}

} // namespace

TEST(VpnConnExit, TheCleanUpsQuitFlagEndsEveryWorkersWaitDuringTheExit)
{
    DeathTestRoot root;
    EXPECT_EXIT(cleanUpDuringTheExit(), ::testing::ExitedWithCode(0), "");
}

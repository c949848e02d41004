// The management client against a management interface the test plays.
#include "OpenVpnFixture.h"

#include "common/ExitingFlag.h"
#include "platform/host/WinPath.h"
#include "support/ConsoleLogCapture.h"
#include "support/DeathTestRoot.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

namespace {

using kyv::platform::WinPath;

const char* const kStateReplyConnected = "SUCCESS: real-time state notification set to ON\r\n"
                                         "1700000000,AUTH,,,,,,\r\n"
                                         "1700000001,CONNECTED,SUCCESS,10.8.0.6,198.18.0.1,1194,,\r\n"
                                         "END\r\n";

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++count;
    return count;
}

class ManagementClientTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        probe.shortWaits();
        probe.setPort(peer.port());
        peer.answer("bytecount 10", "SUCCESS: bytecount interval changed\r\n");
    }
    std::string storedPassword()
    {
        std::ifstream file(WinPath::toHost(VTVPNConn::kOvpnManagementPasswordFile));
        std::string password;
        std::getline(file, password);
        return password;
    }

    ScriptedManagement peer;
    VTVPNConn connection;
    OpenVpnProbe probe{connection};
};

TEST_F(ManagementClientTest, LogsInWithThePasswordOfTheLaunchOnlyToItsOwnListener)
{
    ASSERT_TRUE(probe.writePassword());
    const std::string password = storedPassword();
    EXPECT_EQ(password.size(), 48u);
    struct stat info { };
    ASSERT_EQ(::stat(WinPath::toHost(VTVPNConn::kOvpnManagementPasswordFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    peer.setGreeting("ENTER PASSWORD:");
    // The test's own process holds the port: not the launched kyvvpn.exe.
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(probe.connect(false));
        ASSERT_TRUE(peer.waitForEnd());
        EXPECT_EQ(peer.received(), "");
        EXPECT_TRUE(log.contains("not held by the OpenVPN we started"));
    }

    probe.trustAnyListener();
    peer.answer(password, "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n");
    peer.answer("state on all", kStateReplyConnected);
    ConsoleLogCapture log;
    probe.setType(VpnType::OpenVpn);
    EXPECT_TRUE(probe.connect(false));
    EXPECT_EQ(peer.received(), password + "\nstate on all\nbytecount 10\n");
    EXPECT_EQ(probe.statusWord(), StatusConnected);
    EXPECT_FALSE(log.contains(password));
}

TEST_F(ManagementClientTest, AListenerThatDoesNotAskForTheStoredPasswordIsNotUsed)
{
    ASSERT_TRUE(probe.writePassword());
    probe.trustAnyListener();
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.connect(false));
    ASSERT_TRUE(peer.waitForEnd());
    EXPECT_EQ(peer.received(), "");
    EXPECT_FALSE(probe.managementOpen());
}

TEST_F(ManagementClientTest, ARefusedPortIsTriedThreeTimes)
{
    probe.setPort(closedPort());
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.connect(true));
    EXPECT_EQ(occurrences(log.text(), ") retrying..."), 2u);
    EXPECT_EQ(occurrences(log.text(), "(err:10061) retrying..."), 2u);
}

TEST_F(ManagementClientTest, RepliesOfCommands)
{
    peer.answer("state on all", kStateReplyConnected);
    peer.answer("exit", ">BYTECOUNT:1,2\r\n");
    peer.answer("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n");
    probe.setType(VpnType::OpenVpn);
    ASSERT_TRUE(probe.connect(false));
    EXPECT_EQ(probe.send("signal SIGTERM\n", false, false, false), 0);
    // A reply to "exit" without EXITING, then the close it asked for.
    EXPECT_EQ(probe.send("exit\n", false, true, false), 1);
    EXPECT_EQ(probe.send("", false, true, true), 0);
}

// openvpn's notice of a refused password that reaches a quiet command's
// read instead of the monitor's is logged and parsed all the same.
TEST_F(ManagementClientTest, ANoticeReadByAQuietCommandIsLoggedAsTheMonitorLogsIt)
{
    peer.answer("state on all", kStateReplyConnected);
    peer.answer("signal SIGTERM", ">PASSWORD:Verification Failed: 'Auth'\r\nSUCCESS: signal SIGTERM thrown\r\n");
    probe.setType(VpnType::OpenVpn);
    ASSERT_TRUE(probe.connect(false));
    ConsoleLogCapture log;
    EXPECT_EQ(probe.send("signal SIGTERM\n", false, false, false), 0);
    EXPECT_TRUE(log.contains("got >PASSWORD:Verification Failed: 'Auth' from ovpn")) << log.text();
    EXPECT_TRUE(log.contains("Auth failed, not retryable.")) << log.text();
    EXPECT_FALSE(log.contains("SUCCESS: signal SIGTERM thrown")) << log.text();
}

TEST_F(ManagementClientTest, ALineSplitAcrossReadsIsOneLineParsedOnce)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    probe.useSocket(pair[0]);
    std::vector<std::string> lines;
    ASSERT_EQ(::write(pair[1], ">BYTECOUNT:10", 13), 13);
    EXPECT_EQ(probe.readLines(lines), 13);
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(::write(pair[1], "24,2048\r\n>STATE:1,WAIT,,,,,,\r\n>BYTE", 35), 35);
    EXPECT_GT(probe.readLines(lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{">BYTECOUNT:1024,2048\r", ">STATE:1,WAIT,,,,,,\r"}));
    ::close(pair[1]);
    lines.clear();
    EXPECT_EQ(probe.readLines(lines), 0);
    probe.useSocket(-1);
    ::close(pair[0]);
}

// A connection started while the test's management interface answers:
// it adopts that "openvpn" as connected, as at a service restart.
class AdoptedOpenVpnTest : public ManagementClientTest {
protected:
    void SetUp() override
    {
        ManagementClientTest::SetUp();
        peer.answer("state on all", kStateReplyConnected);
        connection.setNotificationPollInterval(std::chrono::milliseconds(1));
        ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
        ASSERT_EQ(connection.getVpnState(), VpnConnected);
        probe.markLaunched();
    }
    void TearDown() override { connection.cleanup(); }

    // Whether the clean-up's notifications came from `from` on, in order.
    void expectCleanupOrder(size_t from)
    {
        const int pausing = owner.waitFor(0, VpnPausing, from);
        ASSERT_GE(pausing, 0);
        const int disconnected = owner.waitFor(0, VpnDisconnected, pausing);
        ASSERT_GT(disconnected, pausing);
        const int word = owner.waitFor(1, StatusDisconnected, disconnected);
        ASSERT_GT(word, disconnected);
        EXPECT_GT(owner.waitFor(0, VpnDisconnected, word), word);
    }

    NoticeOwner owner;
};

TEST_F(AdoptedOpenVpnTest, AClosedManagementConnectionIsNoticedAndCleanedUp)
{
    const size_t before = owner.count();
    peer.hangUp();
    expectCleanupOrder(before);
    EXPECT_FALSE(probe.managementOpen());
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
}

TEST_F(AdoptedOpenVpnTest, ByteCountsAndStatesReachTheOwner)
{
    peer.answer("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n");
    const size_t before = owner.count();
    peer.send(">BYTECOUNT:4096,512\r\n>STATE:1700000009,RECONNECTING,ping-restart,,,,,\r\n");
    const int counts = owner.waitFor([](const VpnNotification& n) { return n.code == 2; }, before);
    ASSERT_GE(counts, 0);
    EXPECT_EQ(owner.received()[static_cast<size_t>(counts)].text, R"({"in":"4096","out":"512"})");
    // A connected tunnel that reconnects is Connecting again.
    EXPECT_GT(owner.waitFor(0, VpnConnecting, static_cast<size_t>(counts)), counts);
}

TEST_F(AdoptedOpenVpnTest, AConnectedTunnelThatFallsToDisconnectedIsReportedAbnormallyDisconnected)
{
    peer.answer("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n");
    const size_t before = owner.count();
    ConsoleLogCapture log;
    peer.send(">STATE:1700000009,DISCONNECTED,,,,,,\r\n");
    const int abnormal = owner.waitFor(0, VpnAbnormallyDisconnected, before);
    ASSERT_GE(abnormal, 0);
    // The clean-up ran before the report.
    const int pausing = owner.waitFor(0, VpnPausing, before);
    EXPECT_GE(pausing, 0);
    EXPECT_LT(pausing, abnormal);
    EXPECT_TRUE(log.contains("connection state was connected, notifying abnormally disconnected"));
}

// The monitor waits for openvpn's next bytes without the read lock, so a
// command never queues behind its waits (a stop's SIGTERM waited up to a
// minute there).
TEST_F(AdoptedOpenVpnTest, AQuietSessionLeavesTheReadLockToTheCommands)
{
    peer.answer("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n");
    // A look may meet the monitor's read of what the set-up's commands left,
    // which takes the lock for a moment; a lock held through the waits is
    // never free.
    const auto freeWithinAFewTries = [this] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (probe.readLockFree())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    for (int look = 0; look < 40; ++look) {
        ASSERT_TRUE(freeWithinAFewTries()) << "look " << look;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The monitor still reads what openvpn sends.
    const size_t before = owner.count();
    peer.send(">BYTECOUNT:4096,512\r\n");
    EXPECT_GE(owner.waitFor([](const VpnNotification& n) { return n.code == 2; }, before), 0);
}

TEST_F(AdoptedOpenVpnTest, DisconnectSignalsThenEndsTheSessionInOrder)
{
    peer.answer("signal SIGTERM", "SUCCESS: signal SIGTERM thrown\r\n");
    const size_t before = owner.count();
    ConsoleLogCapture log;
    connection.disconnect();
    expectCleanupOrder(before);
    const std::string sent = peer.received();
    const size_t signal = sent.find("signal SIGTERM\n");
    ASSERT_NE(signal, std::string::npos);
    EXPECT_NE(sent.find("exit\n", signal), std::string::npos);
    EXPECT_EQ(probe.sigtermResult(), 0);
    EXPECT_FALSE(log.contains("sending exit command failed due to socket error"));
}

TEST_F(AdoptedOpenVpnTest, AStuckSignalSenderIsReplacedNotKilled)
{
    probe.waits().sigtermWatchdog = std::chrono::milliseconds(1000);
    ConsoleLogCapture log;
    const size_t before = owner.count();
    probe.cleanup();
    expectCleanupOrder(before);
    EXPECT_EQ(probe.sigtermResult(), -1);
    EXPECT_TRUE(log.contains("Sigterm sending for more than 60 seconds, restarting thread"));
    EXPECT_TRUE(log.contains("Restarted sigterm thread, moving on and killing openvpn"));
    // The new sender serves the next stop.
    const size_t second = owner.count();
    probe.cleanup();
    EXPECT_GE(owner.waitFor(1, StatusDisconnected, second), 0);
    EXPECT_EQ(occurrences(log.text(), "Sigterm sending for more than 60 seconds"), 1u);
}

// A second stop after the clean-up raised the quit flag (the management
// monitor's, once openvpn is gone) has no signal sender left to answer it:
// it kills openvpn at once instead of waiting for the sender's watchdog.
TEST_F(AdoptedOpenVpnTest, AStopAfterTheSignalSenderEndedDoesNotWaitForIt)
{
    ConsoleLogCapture log;
    probe.quitAndEndTheSignalSender();
    auto stop = std::async(std::launch::async, [this] { probe.cleanup(); });
    // The watchdog would end the wait after 60 s: a limit against a hang only.
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(probe.sigtermResult(), -1);
    EXPECT_TRUE(log.contains("The sigterm thread has ended, killing openvpn"));
    EXPECT_FALSE(log.contains("Sigterm sending for more than 60 seconds"));
}

// During the exit, until the clean-up raises the quit flag, a monitor whose
// openvpn was launched but has no management socket waits as it does
// before the exit. Its waits used to end at once in that stretch, and it
// went round logging at Trace without a pause. The absence of a flood can
// only be judged over a stretch of time: a monitor that waits writes a
// line per 100 ms in it, one that spins thousands.
[[noreturn]] void exitWithoutAManagementSocket()
{
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fputs("the clean-up still waits for a worker\n", stderr);
        std::_Exit(4);
    }).detach();
    NoticeOwner owner;
    VTVPNConn connection;
    connection.setNotificationPollInterval(std::chrono::hours(1));
    if (connection.init(&owner, owner.callback()) != 0)
        std::_Exit(3);
    OpenVpnProbe probe(connection);
    size_t lines = 0;
    long long elapsedMs = 0;
    {
        ConsoleLogCapture log;
        const auto began = std::chrono::steady_clock::now();
        probe.markLaunched();
        setExiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lines = occurrences(log.text(), "Sleeping because socket to openvpn is invalid");
        // A loaded machine oversleeps: the stretch is what passed, not what was asked.
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    }
    connection.cleanup();
    std::fprintf(stderr, "the monitor logged %zu lines in %lld ms of the exit\n", lines, elapsedMs);
    std::_Exit(lines <= static_cast<size_t>(elapsedMs / 50 + 5) ? 0 : 5);
}

TEST(ManagementMonitorExit, WithoutASocketTheMonitorKeepsItsPaceDuringTheExit)
{
    DeathTestRoot root;
    EXPECT_EXIT(exitWithoutAManagementSocket(), ::testing::ExitedWithCode(0), "");
}

} // namespace

// The core's OpenVPN path against a real openvpn server: the core in
// network namespaces of the test's own, the server in another, joined by a
// veth pair. The launch line becomes a real openvpn client through
// kyvvpn.exe, driven over its management interface.
#include "OpenVpnFixture.h"
#include "OpenVpnServerRig.h"

#include "core/protection/OvpnProfileWriter.h"
#include "corelib/VTNetworking.h"
#include "platform/host/WinPath.h"
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"

#include <poll.h>
#include <signal.h>

#include <future>

namespace {

using kyv::platform::WinPath;

constexpr const char* kUser = "rig-user";

class OpenVpnRigTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        if (const std::string why = OpenVpnServerRig::missing(); !why.empty())
            GTEST_SKIP() << why;
        for (const auto& [built, windows] : {std::pair{"kyvvpn", VTVPNConn::kOvpnProgram},
                                             std::pair{"wintun.dll", "C:\\Program Files\\KYV Connect\\wintun.dll"}}) {
            const auto target = WinPath::toHost(windows);
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::create_symlink(SimRootGuard::binary(built), target);
        }
        std::filesystem::create_directories(WinPath::toHost(VTVPNConn::kOvpnLog).parent_path());
        // The core's side of the link as the simulated host's adapter and default route.
        ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--index", "7", "--address",
                          std::string(OpenVpnServerRig::kCoreSide) + "/24", "--gateway", OpenVpnServerRig::kServer}),
                  0);
        ASSERT_EQ(kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", OpenVpnServerRig::kServer, "7"}), 0);
    }

    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        int status = -1;
        const std::string text = runKyvsim(args, &status);
        if (out)
            *out = text;
        return status;
    }

    // Runs body in network and mount namespaces of the test's own beside a
    // started server; whatever it leaves running there is ended.
    void inRig(bool holdVerdict, const std::function<void(OpenVpnServerRig&)>& body)
    {
        std::string skipped;
        std::string failed;
        const std::string problem = inPrivateNamespaces([&] {
            NamespaceProcessReaper reaper;
            OpenVpnServerRig rig(m_root.root() / "rig", kUser, password, holdVerdict);
            rig.setCredentialFile(WinPath::toHost(VTVPNConn::kOvpnAuthFile));
            if (const std::string why = rig.start(); !why.empty()) {
                (rig.unavailable() ? skipped : failed) = why;
                return;
            }
            body(rig);
        });
        if (!problem.empty())
            GTEST_SKIP() << problem;
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
        if (!failed.empty())
            FAIL() << failed;
    }

    // The back end's waits cut where they only pace; the rest stay limits
    // against a hang, far above what a loaded machine needs.
    static void prepare(VTVPNConn& connection, OpenVpnProbe& probe, NoticeOwner& owner)
    {
        probe.shortWaits();
        probe.shortWintunWaits(1);
        connection.setVpnRestrict("2");
        connection.setNotificationPollInterval(std::chrono::milliseconds(1));
        // Start-up finds no openvpn to adopt at once.
        ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
        // Two refused connects end the management client's budget: openvpn
        // gets 20 s to open its port.
        probe.waits().afterLaunch = std::chrono::milliseconds(100);
        probe.waits().connectRetry = std::chrono::milliseconds(10000);
        probe.waits().processEnd = std::chrono::milliseconds(60000);
    }

    // What the server writes from the back end's answer, with the credentials present.
    static void writeProfile(const OpenVpnServerRig& rig)
    {
        OvpnProfileWriter::Input input;
        input.profile = rig.backendProfile();
        input.hasCredentials = true;
        ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, OvpnProfileWriter::compose(input).text));
    }

    static std::vector<int> statusWords(const std::vector<VpnNotification>& all, size_t from = 0)
    {
        std::vector<int> words;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code == VpnNotify::kStatusWord)
                words.push_back(all[i].value);
        }
        return words;
    }

    // Whether the notifications from `from` on hold `wanted` in this order
    // (others may come between).
    static bool inOrder(const std::vector<VpnNotification>& all, size_t from,
                        const std::vector<std::pair<int, int>>& wanted)
    {
        size_t next = 0;
        for (size_t i = from; i < all.size() && next < wanted.size(); ++i) {
            if (all[i].code == wanted[next].first && all[i].value == wanted[next].second)
                ++next;
        }
        return next == wanted.size();
    }

    // Whether the stop ran its clean-up in order: Pausing, Disconnected,
    // status 9 and Disconnected. The stop runs on a thread of its own; its
    // last notice ends it.
    static bool stopsInOrder(VTVPNConn& connection, NoticeOwner& owner, std::string& stopLog,
                             const std::function<void()>& stop = {})
    {
        const size_t before = owner.count();
        int stopped = -1;
        {
            ConsoleLogCapture log;
            if (stop)
                stop();
            else
                connection.disconnect();
            stopped = owner.waitForRun(
                [&](const std::vector<VpnNotification>& all, size_t i) { return i == before && inOrder(all, before, kCleanup); },
                before);
            stopLog = log.text();
        }
        return stopped >= 0;
    }

    // A listener of the test's on openvpn's default management port, or -1.
    // An earlier launch's management connection may still wait out its end
    // there, which the address reuse allows for.
    static int holdDefaultManagementPort()
    {
        const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(6733);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int reuse = 1;
        ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(taken, 4) != 0) {
            ::close(taken);
            return -1;
        }
        return taken;
    }

    // The OpenVPN step of the connect on its own (its failure skips the
    // connect's pacing), as the connect enters it.
    static bool connectsThroughOpenVpn(OpenVpnProbe& probe, std::string& connectLog)
    {
        ConsoleLogCapture log;
        probe.setOvpnState(VpnConnecting);
        auto attempt = std::async(std::launch::async, [&probe] { return probe.connectToOpenVpn(); });
        const bool connected = attempt.wait_for(std::chrono::seconds(120)) == std::future_status::ready && attempt.get();
        connectLog = log.text();
        return connected;
    }

    static inline const std::vector<std::pair<int, int>> kCleanup = {{VpnNotify::kState, VpnPausing},
                                                                     {VpnNotify::kState, VpnDisconnected},
                                                                     {VpnNotify::kStatusWord, StatusDisconnected},
                                                                     {VpnNotify::kState, VpnDisconnected}};

    const std::string password = "rig-pa55-" + std::to_string(::getpid());
};

std::future<bool> connectAsync(VTVPNConn& connection)
{
    return std::async(std::launch::async, [&connection] {
        return connection.connectToVPN(ServerRecord{OpenVpnServerRig::kServer, 1194}, OpenVpnServerRig::kCoreSide);
    });
}

TEST_F(OpenVpnRigTest, ConnectsReportsAndDisconnectsInOrder)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        std::string connectLog;
        bool connected = false;
        {
            // Captured lines only: a failure's message would go with them.
            ConsoleLogCapture log;
            auto attempt = connectAsync(connection);
            connected = attempt.wait_for(std::chrono::seconds(120)) == std::future_status::ready && attempt.get();
            connectLog = log.text();
        }
        ASSERT_TRUE(connected) << connectLog << rig.serverLog();
        EXPECT_NE(connectLog.find("VPN: Openvpn is connected, so notifying gui"), std::string::npos) << connectLog;

        // openvpn's own order of states, up to CONNECTED. GET_CONFIG comes
        // only when the client asked for its options before the server
        // pushed them; CONNECTING, which the core's table lacks, changes
        // nothing.
        ASSERT_GE(owner.waitFor(VpnNotify::kStatusWord, StatusConnected), 0);
        auto words = statusWords(owner.received());
        words.erase(words.begin(), std::find(words.begin(), words.end(), StatusWaiting));
        if (const auto asked = std::find(words.begin(), words.end(), StatusGettingConfig); asked != words.end()) {
            EXPECT_EQ(*(asked - 1), StatusAuthorizing) << connectLog;
            words.erase(asked);
        }
        EXPECT_EQ(words, (std::vector<int>{StatusWaiting, StatusAuthorizing, StatusAssigning, StatusAddingRoutes, StatusConnected}))
            << connectLog;
        EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnConnected), 0);
        EXPECT_GE(owner.waitFor([](const VpnNotification& n) {
            return n.code == VpnNotify::kAddress && n.text == OpenVpnServerRig::kClientTunnel;
        }),
                  0);
        // openvpn counts every 10 seconds once asked.
        const int counts = owner.waitFor([](const VpnNotification& n) { return n.code == VpnNotify::kByteCounts; });
        ASSERT_GE(counts, 0);
        const std::string countText = owner.received()[static_cast<size_t>(counts)].text;
        EXPECT_EQ(countText.rfind("{\"in\":\"", 0), 0u) << countText;
        EXPECT_NE(countText.find("\",\"out\":\""), std::string::npos) << countText;

        std::string ps;
        ASSERT_EQ(kyvsim({"ps"}, &ps), 0);
        size_t shown = 0;
        for (size_t at = 0; (at = ps.find("kyvvpn.exe", at)) != std::string::npos; ++at)
            ++shown;
        EXPECT_EQ(shown, 1u) << ps;
        EXPECT_EQ(VTNetworking::getVpnIP(VpnType::OpenVpn), OpenVpnServerRig::kClientTunnel);
        // Owner-only while openvpn read it; gone once the connect is over.
        EXPECT_EQ(rig.credentialModeAtCheck(), "600");
        EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(VTVPNConn::kOvpnAuthFile)));

        std::string stopLog;
        EXPECT_TRUE(stopsInOrder(connection, owner, stopLog)) << stopLog;
        EXPECT_NE(stopLog.find("Sending signal to openvpn worked, waiting 30 seconds for process to end"), std::string::npos)
            << stopLog;
        EXPECT_EQ(VTProcess::getProcessId("kyvvpn.exe"), 0u);
        connection.cleanup();
        EXPECT_EQ((connectLog + stopLog).find(password), std::string::npos);
    });
}

// openvpn killed while connected closes the management connection: the
// core notices the end of the stream at once and cleans up.
TEST_F(OpenVpnRigTest, AKilledOpenvpnIsNoticedAtOnceAndCleanedUp)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        std::string connectLog;
        ASSERT_TRUE(connectsThroughOpenVpn(probe, connectLog)) << connectLog << rig.serverLog();
        const uint32_t pid = VTProcess::getProcessId("kyvvpn.exe");
        ASSERT_NE(pid, 0u);

        std::string stopLog;
        EXPECT_TRUE(stopsInOrder(connection, owner, stopLog, [pid] { ::kill(static_cast<pid_t>(pid), SIGKILL); })) << stopLog;
        // The end of the stream, or a reset when openvpn had unread bytes.
        EXPECT_NE(stopLog.find(", process is dead"), std::string::npos) << stopLog;
        // Its socket closes while it exits: it may still be listed a moment.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (VTProcess::getProcessId("kyvvpn.exe") != 0 && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(VTProcess::getProcessId("kyvvpn.exe"), 0u);
        EXPECT_EQ(probe.statusWord(), StatusDisconnected);
        connection.cleanup();
    });
}

// The service's stop with openvpn up: the connection's clean-up signals
// openvpn, waits for its end and leaves none of its files.
TEST_F(OpenVpnRigTest, TheCleanupOfAConnectedTunnelEndsOpenvpn)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        std::string connectLog;
        ASSERT_TRUE(connectsThroughOpenVpn(probe, connectLog)) << connectLog << rig.serverLog();
        ASSERT_TRUE(std::filesystem::exists(WinPath::toHost(VTVPNConn::kOvpnManagementPasswordFile)));

        std::string stopLog;
        {
            ConsoleLogCapture log;
            connection.cleanup();
            stopLog = log.text();
        }
        EXPECT_NE(stopLog.find("cleanup: Disconnecting openvpn connection"), std::string::npos) << stopLog;
        EXPECT_NE(stopLog.find("Sending signal to openvpn worked, waiting 30 seconds for process to end"), std::string::npos)
            << stopLog;
        EXPECT_EQ(VTProcess::getProcessId("kyvvpn.exe"), 0u);
        for (const char* left : {VTVPNConn::kOvpnAuthFile, VTVPNConn::kOvpnManagementPasswordFile, VTVPNConn::kOvpnProfile})
            EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(left))) << left;
    });
}

// The server refuses the password: openvpn tells the core's management
// client, and the attempt ends.
TEST_F(OpenVpnRigTest, AWrongPasswordEndsTheAttempt)
{
    inRig(true, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, "not-" + password);
        writeProfile(rig);
        std::string connectLog;
        std::future<bool> attempt;
        int authorizing = -1;
        {
            ConsoleLogCapture log;
            probe.setOvpnState(VpnConnecting);
            attempt = std::async(std::launch::async, [&probe] { return probe.connectToOpenVpn(); });
            // openvpn tells only a logged-in client: the verdict waits until
            // the core follows openvpn's states.
            authorizing = owner.waitFor(VpnNotify::kStatusWord, StatusAuthorizing);
            rig.releaseVerdict();
            const bool ended = attempt.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
            connectLog = log.text();
            ASSERT_TRUE(ended) << connectLog;
        }
        ASSERT_GE(authorizing, 0) << connectLog << rig.serverLog();
        EXPECT_FALSE(attempt.get()) << connectLog;
        EXPECT_NE(connectLog.find(">PASSWORD:Verification Failed: 'Auth'"), std::string::npos) << connectLog;
        EXPECT_NE(connectLog.find("Auth failed, not retryable."), std::string::npos) << connectLog << rig.serverLog();
        EXPECT_EQ(connectLog.find("VPN: Openvpn is connected"), std::string::npos);
        EXPECT_EQ(connectLog.find(password), std::string::npos);
        connection.cleanup();
    });
}

// A second launch in one process reads its own log from the first line:
// after a connect and its stop, a port taken in the core's namespace still
// moves on, and the launch after that connects.
TEST_F(OpenVpnRigTest, ASecondLaunchReadsItsNewLogAndMovesATakenPortOn)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        std::string connectLog;
        ASSERT_TRUE(connectsThroughOpenVpn(probe, connectLog)) << connectLog << rig.serverLog();
        std::string stopLog;
        ASSERT_TRUE(stopsInOrder(connection, owner, stopLog)) << stopLog;

        const int taken = holdDefaultManagementPort();
        ASSERT_GE(taken, 0);
        probe.waits().greeting = std::chrono::milliseconds(60000);
        writeProfile(rig);
        std::string secondLog;
        bool moved = false;
        {
            ConsoleLogCapture log;
            auto second = std::async(std::launch::async, [&probe] { return probe.connectToOpenVpn(); });
            pollfd waiting{taken, POLLIN, 0};
            const int client = ::poll(&waiting, 1, 60000) == 1 ? ::accept4(taken, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            const size_t before = owner.count();
            probe.setOvpnState(VpnConnecting);
            EXPECT_GE(owner.waitForRun(
                          [&](const std::vector<VpnNotification>& all, size_t i) { return i == before && inOrder(all, before, kCleanup); },
                          before),
                      0);
            moved = probe.port() == 6734;
            if (client >= 0)
                ::close(client);
            EXPECT_TRUE(second.wait_for(std::chrono::seconds(120)) == std::future_status::ready && !second.get());
            secondLog = log.text();
        }
        ::close(taken);
        ASSERT_TRUE(moved) << secondLog;
        EXPECT_NE(secondLog.find("VPN: Management port is now 6734"), std::string::npos) << secondLog;

        writeProfile(rig);
        std::string thirdLog;
        ASSERT_TRUE(connectsThroughOpenVpn(probe, thirdLog)) << thirdLog << rig.serverLog();
        EXPECT_NE(thirdLog.find("--management 127.0.0.1 6734 "), std::string::npos) << thirdLog;
        EXPECT_TRUE(stopsInOrder(connection, owner, stopLog)) << stopLog;
        connection.cleanup();
    });
}

// A port already taken in the core's namespace: the real openvpn cannot
// listen and exits, the log monitor moves the port on, and the next launch
// uses it and connects. The profile for that launch is written right after
// the monitor announced its stop, as a reconnect does: nothing of that stop
// may delete it afterwards.
TEST_F(OpenVpnRigTest, ATakenManagementPortMovesOnAndTheNextLaunchConnects)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        ASSERT_EQ(probe.port(), 6733);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        const int taken = holdDefaultManagementPort();
        ASSERT_GE(taken, 0);
        // A limit only: the held client waits for its greeting until the monitor is done.
        probe.waits().greeting = std::chrono::milliseconds(60000);

        std::string firstLog;
        bool firstConnected = true;
        bool moved = false;
        int handled = -1;
        {
            ConsoleLogCapture log;
            // The log monitor reads openvpn's lines only once the state is
            // Connecting: the core's client reaches the test's listener
            // first, which holds it without a word until the monitor has
            // moved the port and stopped openvpn.
            auto first = std::async(std::launch::async, [&probe] { return probe.connectToOpenVpn(); });
            pollfd waiting{taken, POLLIN, 0};
            const int client = ::poll(&waiting, 1, 60000) == 1 ? ::accept4(taken, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            const size_t before = owner.count();
            probe.setOvpnState(VpnConnecting);
            handled = owner.waitForRun(
                [&](const std::vector<VpnNotification>& all, size_t i) { return i == before && inOrder(all, before, kCleanup); },
                before);
            moved = probe.port() == 6734;
            if (client >= 0)
                ::close(client);
            firstConnected = first.wait_for(std::chrono::seconds(120)) != std::future_status::ready || first.get();
            firstLog = log.text();
        }
        ::close(taken);
        ASSERT_GE(handled, 0) << firstLog;
        ASSERT_TRUE(moved) << firstLog;
        EXPECT_FALSE(firstConnected) << firstLog;
        EXPECT_NE(firstLog.find("MANAGEMENT: Socket bind failed"), std::string::npos) << firstLog;
        EXPECT_NE(firstLog.find("VPN: Management port is now 6734"), std::string::npos) << firstLog;

        // The stops deleted the profile; the server writes it again before each connect.
        writeProfile(rig);
        std::string secondLog;
        ASSERT_TRUE(connectsThroughOpenVpn(probe, secondLog)) << secondLog << rig.serverLog();
        EXPECT_NE(secondLog.find("--management 127.0.0.1 6734 "), std::string::npos) << secondLog;
        std::string stopLog;
        EXPECT_TRUE(stopsInOrder(connection, owner, stopLog)) << stopLog;
        connection.cleanup();
    });
}

// The whole connect with the management port taken: the attempt fails, but
// it moved the port on, so it returns without the failed attempt's pause.
TEST_F(OpenVpnRigTest, AConnectThatMovedTheManagementPortOnIsNotPaced)
{
    inRig(false, [&](OpenVpnServerRig& rig) {
        NoticeOwner owner;
        VTVPNConn connection;
        OpenVpnProbe probe(connection);
        prepare(connection, probe, owner);
        connection.setOvpnCredentials(kUser, password);
        writeProfile(rig);
        const int taken = holdDefaultManagementPort();
        ASSERT_GE(taken, 0);
        std::string connectLog;
        bool ended = false;
        bool connected = true;
        {
            ConsoleLogCapture log;
            auto attempt = connectAsync(connection);
            // A limit only; a paced attempt would wait up to 119 s more.
            ended = attempt.wait_for(std::chrono::seconds(240)) == std::future_status::ready;
            if (!ended)
                connection.cleanup();
            connected = attempt.get();
            connectLog = log.text();
        }
        ::close(taken);
        ASSERT_TRUE(ended) << connectLog;
        EXPECT_FALSE(connected) << connectLog;
        EXPECT_EQ(probe.port(), 6734) << connectLog;
        EXPECT_NE(connectLog.find("connectToVPN: the management port moved on, trying again now"), std::string::npos)
            << connectLog;
        EXPECT_EQ(connectLog.find("next attempt in"), std::string::npos) << connectLog;
        connection.cleanup();
    });
}

} // namespace

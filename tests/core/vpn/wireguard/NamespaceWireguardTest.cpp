// The in-process tunnel over a real userspace WireGuard device: the core's
// side runs in network and mount namespaces of the test's own, the peer is
// a second wireguard-go in namespaces of its own, joined by a veth pair.
#include "WireguardFixture.h"

#include "support/PrivateNamespaces.h"
#include "support/HelperProcess.h"
#include "support/ShellOutput.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

using namespace wgtest;

namespace {

// Takes the line end off a command's output, so "abc=\n" becomes "abc=". Left in, it would break
// the shell command or configuration line the key is put into. Blank text ends up empty, as
// empty() is asked before back().
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The rx and tx columns of `wg show KYVTramvex transfer` as the report's text.
std::string transferText()
{
    // The line holds the peer's key, the bytes received and the bytes sent: "KEY 148 92" gives in
    // 148 and out 92. Only the first line is read, which is enough for one peer, and without
    // output both counts stay 0.
    std::istringstream line(shellOutput("wg show KYVTramvex transfer"));
    std::string key;
    uint64_t received = 0;
    uint64_t sent = 0;
    line >> key >> received >> sent;
    return R"({"in":")" + std::to_string(received) + R"(","out":")" + std::to_string(sent) + R"("})";
}

} // namespace

// Adds nothing to the fixture: the preparation sits in the test, behind the checks that may skip
// it.
class NamespaceWireguard : public WireguardTest { };

TEST_F(NamespaceWireguard, TheConnectBringsARealTunnelUpAndTheStopTakesItDown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    // wireguard-go makes its interface through this device.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/net/tun is missing";
    for (const char* program : {"wireguard-go", "wg", "ip", "unshare"}) {
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    }

    int status = -1;
    runKyvsim({"install", SimRootGuard::binary("kyvsim").parent_path().string()}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(kyvsim({"wireguard", "backed", "1"}), 0);
    VTSettings::saveSetting("localForceLegacyWireguard", "1");
    // Each side needs its own private key and the other's public key, so both pairs are made here,
    // new for each run.
    const std::string corePrivate = trimmed(shellOutput("wg genkey"));
    const std::string corePublic = trimmed(shellOutput("echo " + corePrivate + " | wg pubkey"));
    const std::string peerPrivate = trimmed(shellOutput("wg genkey"));
    const std::string peerPublic = trimmed(shellOutput("echo " + peerPrivate + " | wg pubkey"));
    const auto keyFile = m_root.root() / "peer.key";
    // wg reads a private key from a file, not from its arguments. The temporary stream is closed
    // at the end of this statement, so the key is on disk before the peer starts.
    std::ofstream(keyFile) << peerPrivate << "\n";

    // A skip inside the lambda would only return from the lambda, so the reason is carried out and
    // used at the end.
    std::string skipped;
    const std::string problem = inPrivateNamespaces([&] {
        // Only the core's end is set up here. A link loses its addresses when it moves to another
        // namespace, so the peer configures kyvcw1 after the move.
        if (std::system("ip link set lo up && ip link add kyvcw0 type veth peer name kyvcw1 && "
                        "ip addr add 198.18.41.1/24 dev kyvcw0 && ip link set kyvcw0 up") != 0) {
            skipped = "cannot make the veth pair";
            return;
        }
        // The peer: wireguard-go set up with wg, holding 192.0.0.1, until its input closes.
        const std::string script = "mount -t tmpfs kyvgwwg /run/wireguard && echo started && read link && "
                                   "ip link set lo up && ip addr add 198.18.41.2/24 dev kyvcw1 && ip link set kyvcw1 up && "
                                   "(wireguard-go -f kyvgw >/dev/null 2>&1 & echo $! > /run/wireguard/pid) && "
                                   "until wg show kyvgw >/dev/null 2>&1; do sleep 0.05; done && "
                                   "wg set kyvgw listen-port 51820 private-key '" +
            keyFile.string() + "' peer " + corePublic + " allowed-ips 100.64.0.2/32 && ip addr add 192.0.0.1/29 dev kyvgw && ip link set kyvgw up && "
                                                        "ip route add 100.64.0.2/32 dev kyvgw && echo ready; read done; pid=$(cat /run/wireguard/pid); kill $pid; "
                                                        "while kill -0 $pid 2>/dev/null; do sleep 0.05; done";
        // The two sides take turns over the pipes. "started" says the peer's namespaces exist, so
        // its pid can name them; the link is moved there; "moved" lets the script go on; "ready"
        // comes once its tunnel address and route are set. The peer's tmpfs on /run/wireguard
        // keeps its control socket apart from the core's.
        PipedProcess peer({"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, peer.out()), nullptr);
        ASSERT_STREQ(line, "started\n");
        ASSERT_EQ(std::system(("ip link set kyvcw1 netns " + std::to_string(peer.pid())).c_str()), 0);
        std::fputs("moved\n", peer.in());
        // Without the flush the word could stay in the buffer, with the script and this test each
        // waiting for the other.
        std::fflush(peer.in());
        ASSERT_NE(std::fgets(line, sizeof line, peer.out()), nullptr);
        ASSERT_STREQ(line, "ready\n");

        // Created inside the lambda, so the connection works in the private namespaces, and after
        // the peer, so the peer outlives it on an early return.
        BridgeOwner owner;
        VTVPNConn connection;
        connection.setVpnRestrict("1");
        // The attempt's port replaces the configuration's.
        connection.setWireguardPorts({"51820"});
        connection.setWireguardConfig({"[Interface]\nPrivateKey = " + corePrivate + "\nAddress = 100.64.0.2\nDNS = 192.0.0.1\n[Peer]\nPublicKey = " + peerPublic + "\nAllowedIPs = 192.0.0.0/29\nEndpoint = 198.18.41.2:443\n",
                                       "", ""});
        connection.setWireguardDnsServers({"192.0.0.1"});
        start(connection, owner);
        std::string connectLog;
        {
            ConsoleLogCapture log;
            auto attempt = connectAsync(connection);
            // Connected, or the attempt's failure (after which it waits until cleanup).
            const int outcome = owner.waitFor([](const VpnNotification& n) {
                return (n.code == VpnNotify::kStatusWord && n.value == StatusConnected) || (n.code == VpnNotify::kState && n.value == VpnConnectionFailed);
            });
            // A negative outcome means neither notification came, and it is tested first because
            // it is no index. In both failing cases the attempt may still be waiting and needs the
            // cleanup; after a success the tunnel must stay up.
            if (outcome < 0 || owner.received()[static_cast<size_t>(outcome)].code != VpnNotify::kStatusWord)
                connection.cleanup();
            const bool ended = attempt.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            // get() would block on an attempt that has not ended, so it is called only when the
            // wait succeeded.
            const bool connected = ended && attempt.get();
            connectLog = log.text();
            ASSERT_TRUE(connected) << connectLog;
        }

        const std::string shown = shellOutput("wg show KYVTramvex");
        EXPECT_NE(shown.find("peer: " + peerPublic), std::string::npos) << shown;
        EXPECT_NE(shown.find("endpoint: 198.18.41.2:51820"), std::string::npos) << shown;
        EXPECT_NE(shown.find("allowed ips: 192.0.0.0/29"), std::string::npos) << shown;
        // wg prints this line only once a handshake has taken place, so the two sides have really
        // talked.
        EXPECT_NE(shown.find("latest handshake"), std::string::npos) << shown;
        const std::string address = shellOutput("ip addr show KYVTramvex");
        EXPECT_NE(address.find("mtu 1416"), std::string::npos) << address;
        EXPECT_NE(address.find("inet 100.64.0.2/10"), std::string::npos) << address;
        EXPECT_NE(shellOutput("ip route").find("192.0.0.0/29 dev KYVTramvex"), std::string::npos);
        EXPECT_NE(kyvsimOut({"adapter", "list"}).find("\"KYVTramvex\" \"KYVTramvex Tunnel\""), std::string::npos);

        // A report equal to the device's counters when nothing flows between
        // the two readings; a packet in flight makes the next try.
        bool matched = false;
        for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
            // Taken before the counters are read, so that no report sent after the reading is
            // missed.
            const size_t from = owner.received().size();
            const std::string counts = transferText();
            const int report = owner.waitFor(
                [](const VpnNotification& n) { return n.code == VpnNotify::kByteCounts; }, from);
            ASSERT_GE(report, 0);
            matched = owner.received()[static_cast<size_t>(report)].text == counts;
        }
        EXPECT_TRUE(matched);
        // Searches from the end of what has arrived, so a fresh report has to follow, this time
        // with the peer's address as well.
        EXPECT_GE(owner.waitForReport(transferText(), "198.18.41.2", owner.received().size()), 0);

        // Only this process's own device: other runs of this suite on the
        // machine start theirs under the same name.
        const std::string ownDevice = "pgrep -P " + std::to_string(::getpid()) + " -f '[w]ireguard-go -f KYVTramvex'";
        // The pattern [w]ireguard-go matches "wireguard-go" but not its own spelling, so the shell
        // that runs pgrep does not find itself.
        EXPECT_NE(shellOutput(ownDevice), "");
        const size_t before = owner.received().size();
        connection.disconnect();
        // The device was told to end; it and its link go with its end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Goes on while either the process or the link is left. Running out of time is not judged
        // here; the checks below fail then.
        while ((shellOutput(ownDevice) != "" || std::system("ip link show KYVTramvex >/dev/null 2>&1") == 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(std::system("ip link show KYVTramvex >/dev/null 2>&1"), 0);
        EXPECT_EQ(shellOutput("ip route").find("192.0.0.0/29"), std::string::npos);
        EXPECT_EQ(shellOutput(ownDevice), "");
        EXPECT_NE(kyvsimOut({"cmd", "journal", "powershell"}).find("Set-SmbClientConfiguration -Force -EnableMultiChannel $True"),
                  std::string::npos);
        ASSERT_GE(owner.waitFor(VpnNotify::kStatusWord, StatusDisconnected, before), 0);
        std::vector<int> words;
        const auto received = owner.received();
        for (size_t i = before; i < received.size(); ++i) {
            if (received[i].code == VpnNotify::kStatusWord)
                words.push_back(received[i].value);
        }
        EXPECT_EQ(words, (std::vector<int>{StatusExiting, StatusDisconnected}));
        connection.cleanup();

        const size_t ping = connectLog.find("connectToWireguardServer: Starting ping check");
        const size_t connected = connectLog.find("connectToWireguardServer: WireGuard is connected, so notifying gui");
        EXPECT_NE(ping, std::string::npos);
        EXPECT_NE(connected, std::string::npos);
        // A missing line gives npos, the largest value, so this comparison alone would pass
        // without the second line; hence the two checks before it.
        EXPECT_LT(ping, connected);
        EXPECT_EQ(connectLog.find(corePrivate), std::string::npos);
        // Ends the script's last read, after which it kills its wireguard-go and waits until that
        // is gone.
        peer.closeInput();
    });
    // Reached even when an assertion in the lambda fails, as that leaves only the lambda, and
    // placed before the skips, which would leave the test.
    kyvsim({"wireguard", "backed", "0"});
    if (!problem.empty())
        GTEST_SKIP() << problem;
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

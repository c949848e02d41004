/*
 * Runs the tunnel engine against a real wireguard-go peer over a veth pair and checks that
 * packets, counters and handshake time agree. The test process plays the agent, while a shell in
 * its own network and mount namespaces plays the gateway. The two sides take turns over the
 * shell's pipes: it reports when its namespaces exist, waits for its link, and reports again when
 * its device is up. Only then is the engine configured. Missing root rights, tun device or
 * programs skip the test.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "SaseFixture.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "support/PrivateNamespaces.h"
#include "support/HelperProcess.h"
#include "support/ShellOutput.h"

using namespace kyv::agent::sase;
using kyv::agent::Error;

namespace {

std::string run(const std::string& command)
{
    return shellOutput(command);
}

// Command output ends in a newline, which would split the shell command or break the JSON text
// that a key is pasted into.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

} // namespace

class TunnelNamespaceTest : public SaseFixture { };

TEST_F(TunnelNamespaceTest, CarriesPacketsToARealPeer)
{
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    for (const char* program : {"wireguard-go", "wg", "ping", "unshare"})
        if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";

    const std::string agentPrivate = trimmed(run("wg genkey"));
    const std::string agentPublic = trimmed(run("echo " + agentPrivate + " | wg pubkey"));
    const std::string peerPrivate = trimmed(run("wg genkey"));
    const std::string peerPublic = trimmed(run("echo " + peerPrivate + " | wg pubkey"));
    // The wg tool takes a private key as a file name, not as an argument, so the peer's key goes
    // through a file.
    auto keyFile = root.root() / "peer.key";
    std::ofstream(keyFile) << peerPrivate << "\n";
    // Switched on before the engine creates its adapter and off again after the namespaces are
    // done. An ASSERT inside the lambda leaves only the lambda, so the switch back is still
    // reached.
    kyv::platform::WireGuardFaults::backed(true);

    std::string problem = inPrivateNamespaces([&] {
        ASSERT_EQ(std::system("ip link set lo up && ip link add kyvwg0 type veth peer name kyvwg1 && "
                              "ip addr add 198.18.40.1/24 dev kyvwg0 && ip link set kyvwg0 up"),
                  0);
        // The gateway: its own namespaces, a wireguard-go device set up with wg, until its input closes.
        const std::string script =
            "mount -t tmpfs kyvwg /run/wireguard && echo started && read link && "
            "ip link set lo up && ip addr add 198.18.40.2/24 dev kyvwg1 && ip link set kyvwg1 up && "
            "(wireguard-go -f kyvgw >/dev/null 2>&1 & echo $! > /run/wireguard/pid) && "
            "until wg show kyvgw >/dev/null 2>&1; do sleep 0.05; done && "
            "wg set kyvgw listen-port 51820 private-key '" +
            keyFile.string() + "' peer " + agentPublic +
            " allowed-ips 10.66.0.2/32 && ip addr add 10.66.0.1/24 dev kyvgw && ip link set kyvgw up && echo ready; "
            "read done; kill $(cat /run/wireguard/pid)";
        PipedProcess gateway({"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, gateway.out()), nullptr);
        ASSERT_STREQ(line, "started\n");
        // The link can be moved only once the gateway's network namespace exists, which "started"
        // confirms. The pid names that namespace because unshare, without a fork option, becomes
        // the shell in the same process.
        ASSERT_EQ(std::system(("ip link set kyvwg1 netns " + std::to_string(gateway.pid())).c_str()), 0);
        // Releases the script's "read link"; before this line the script would look for kyvwg1 in
        // a namespace that does not have it yet.
        std::fputs("moved\n", gateway.in());
        std::fflush(gateway.in());
        ASSERT_NE(std::fgets(line, sizeof line, gateway.out()), nullptr);
        ASSERT_STREQ(line, "ready\n");

        // In the raw strings \n stays a backslash and an n, which the JSON parser later turns into
        // the INI's line breaks.
        auto config = wireguardfileToConfig(R"({"wireguard":"[Interface]\nPrivateKey=)" + agentPrivate +
                                            R"(\nAddress=10.66.0.2\n[Peer]\nPublicKey=)" + peerPublic +
                                            R"(\nAllowedIPs=10.66.0.0/24","connection":{"connect":["198.18.40.2"]},"ports":["51820"]})");
        ASSERT_FALSE(config.err) << config.err.text();
        wireGuardManagement engine;
        // The configuration goes in before configureAdapter, which takes the port as its argument
        // and pairs it with the endpoint address, as the endpoint check below shows.
        engine.setConfig(config.value);
        ASSERT_FALSE(engine.constructAdapter());
        ASSERT_FALSE(engine.setupLogging(&wireguardLoggingCB));
        Error configured = engine.configureAdapter(51820);
        ASSERT_FALSE(configured) << configured.text();

        std::string shown = run("wg show KYVTramvex");
        EXPECT_NE(shown.find("public key: " + agentPublic), std::string::npos) << shown;
        EXPECT_NE(shown.find("peer: " + peerPublic), std::string::npos) << shown;
        EXPECT_NE(shown.find("endpoint: 198.18.40.2:51820"), std::string::npos) << shown;
        EXPECT_NE(shown.find("allowed ips: 10.66.0.0/24"), std::string::npos) << shown;
        // The ping has to come before the statistics: its request and reply make both counters
        // nonzero and force a handshake.
        EXPECT_EQ(std::system("ping -c 1 -W 10 10.66.0.1 >/dev/null"), 0);

        auto stats = engine.GetStats();
        ASSERT_FALSE(stats.err) << stats.err.text();
        EXPECT_GT(stats.value.rx, 0u);
        EXPECT_GT(stats.value.tx, 0u);
        auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        // Both sides are Unix seconds. The handshake may not lie in the future nor be more than 60
        // seconds old, which would catch a time left in Windows units.
        EXPECT_LE(stats.value.lastHandshake, now);
        EXPECT_GE(stats.value.lastHandshake + 60, now);
        EXPECT_EQ(stats.value.ip, "198.18.40.2");
        EXPECT_EQ(stats.value.port, 51820);

        engine.shutdownAdapter();
        EXPECT_EQ(log.count("shutdownAdapter: Adapter successfully deleted"), 1);
        // The device was told to end; its link goes with its end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The link can outlive shutdownAdapter for a moment, so it is polled every 20 ms for up to
        // 30 seconds.
        while (run("ip link").find("KYVTramvex") != std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(run("ip link").find("KYVTramvex"), std::string::npos);
        // End of input finishes the script's "read done", after which it kills wireguard-go.
        gateway.closeInput();
    });
    kyv::platform::WireGuardFaults::backed(false);
    if (!problem.empty()) GTEST_SKIP() << problem;
    // Twelve characters are searched for instead of the whole key, so a shortened key in the log
    // is caught too.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(agentPrivate.substr(0, 12)), std::string::npos) << line;
}

/*
 * Drives DnsVerification::verify through hooks that read and record on a local fixture, then
 * checks the logged text and the order of the side effects. The query for the system's servers
 * goes out through VTProcess and is answered inside the simulated root, so the tests that verify
 * take a SimRootGuard first. The last test needs neither root nor hooks: it hands literal table
 * text to listsServer.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/DnsVerification.h"
#include "corelib/VTProcess.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

namespace {

using kyv::platform::StandinCommands;

struct Verification {
    // The hooks capture this, so the Verification must outlive the object made here. They read the
    // fields when they run, not when make() is called.
    DnsVerification make()
    {
        DnsVerification::Hooks hooks;
        hooks.run = [](const std::string& command) { return VTProcess::runCommand(command); };
        hooks.expectedDns = [this] { return expected; };
        hooks.phase = [this] { return phase; };
        hooks.zeroTrust = [this] { return zeroTrust; };
        hooks.lztPausedByUser = [this] { return pausedByUser; };
        // Each effect ends in a space and is appended, so one string comparison checks both which
        // hooks ran and in what order.
        hooks.setLztPaused = [this](bool pause) { effects += pause ? "pause " : "resume "; };
        hooks.ensureOpenVpnNotRunning = [this] { effects += "openvpn "; };
        return DnsVerification(std::move(hooks));
    }

    std::string expected;
    // In phase 2 the servers are compared; in the other phases tested here, nothing is changed and
    // only the nudges run.
    int phase = 2;
    bool zeroTrust = false;
    bool pausedByUser = false;
    std::string effects;
};

TEST(DnsVerificationTest, ConnectedComparesTheSystemsServersAsWholeAddresses)
{
    SimRootGuard root;
    int status = -1;
    runKyvsim({"adapter", "add", "Ethernet", "--index", "7", "--dns", "10.0.0.10,8.8.8.8"}, &status);
    ASSERT_EQ(status, 0);
    const struct {
        const char* expected;
        bool logged;
    } cases[] = {{"8.8.8.8", false}, {"10.0.0.10", false}, {"10.0.0.1", true}, {"0.0.0.10", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Verification check;
        check.expected = c.expected;
        ConsoleLogCapture log;
        check.make().verify();
        EXPECT_EQ(log.contains(std::string("verifyDNSSettings: Expected DNS server is ") + c.expected), c.logged);
        EXPECT_EQ(log.contains("verifyDNSSettings: current DNS info does not contain expected value: \r\nInterfaceAlias"), c.logged);
        EXPECT_FALSE(log.contains("verifyDNSSettings: Not making any changes."));
        EXPECT_EQ(check.effects, "");
    }
    const auto journal = StandinCommands::journal();
    ASSERT_FALSE(journal.empty());
    // The last journal entry shows that the compared servers came from the system command, and
    // that it succeeded.
    EXPECT_EQ(journal.back().commandLine, DnsVerification::kSystemDnsCommand);
    EXPECT_EQ(journal.back().exitCode, 0u);
}

TEST(DnsVerificationTest, OutsideConnectedLanZeroTrustIsNudgedUnlessTheUserPausedIt)
{
    SimRootGuard root;
    const struct {
        int phase;
        bool zeroTrust;
        bool pausedByUser;
        // The user's pause suppresses only the pause and resume pair, not the OpenVPN step. Phase
        // 2 gives no effect even with zero trust on.
        const char* effects;
    } cases[] = {
        {3, true, false, "pause resume openvpn "},
        {1, true, false, "pause resume openvpn "},
        {3, true, true, "openvpn "},
        {0, true, false, "openvpn "},
        {3, false, false, "openvpn "},
        {2, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        Verification check;
        check.phase = c.phase;
        check.zeroTrust = c.zeroTrust;
        check.pausedByUser = c.pausedByUser;
        ConsoleLogCapture log;
        check.make().verify();
        EXPECT_EQ(check.effects, c.effects);
        EXPECT_TRUE(log.contains("verifyDNSSettings: Not making any changes. Phase: " + std::to_string(c.phase) +
                                 " expected DNS:  system DNS: \r\nInterfaceAlias"));
    }
}

TEST(DnsVerificationTest, ListsServerMatchesWholeAddressesOnly)
{
    const std::string table = "Ethernet 7 IPv4 {10.0.0.10, 8.8.8.8}\r\nEthernet 7 IPv6 {FD00::53}\r\n";
    EXPECT_TRUE(DnsVerification::listsServer(table, "10.0.0.10"));
    EXPECT_TRUE(DnsVerification::listsServer(table, "8.8.8.8"));
    // The table spells the address FD00::53, so this match must ignore case.
    EXPECT_TRUE(DnsVerification::listsServer(table, "fd00::53"));
    EXPECT_FALSE(DnsVerification::listsServer(table, "10.0.0.1"));
    EXPECT_FALSE(DnsVerification::listsServer(table, "8.8.8"));
    EXPECT_FALSE(DnsVerification::listsServer(table, "fd00::5"));
    EXPECT_FALSE(DnsVerification::listsServer("", "10.0.0.1"));
}

} // namespace

#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/DnsServerRole.h"
#include "core/protection/ServerEdition.h"
#include "common/OSInfo.h"
#include "platform/dnsserver/DnsServerState.h"
#include "platform/host/HostState.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceRecords.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>

#include <string>
#include <vector>

namespace {

using namespace kyv::platform;

std::vector<std::string> journal()
{
    std::vector<std::string> lines;
    for (const auto& run : StandinCommands::journal())
        lines.push_back(run.commandLine);
    return lines;
}

class DnsServerRoleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A 10.0 server is the setting in which adding is allowed. Tests that need another
        // generation call os() again.
        os({"product_type=3", "major=10", "minor=0", "host_name=ws1"});
        ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({"corp.example"}));
    }

    static void os(const std::vector<std::string>& facts)
    {
        // The facts become arguments after the "os" subcommand. A failed assertion in this helper
        // ends the helper only, not the test that called it.
        std::vector<std::string> args{"os"};
        args.insert(args.end(), facts.begin(), facts.end());
        int status = -1;
        runKyvsim(args, &status);
        ASSERT_EQ(0, status);
    }

    // Each call builds a new role, so nothing is remembered from one call to the next except what
    // the simulated server holds. The hooks read the fixture's fields when they are called and
    // capture the fixture itself, so a role must not outlive it.
    DnsServerRole role()
    {
        DnsServerRole::Hooks hooks;
        hooks.values = [this] { return values; };
        hooks.tunnelAdapterAddress = [this] { return adapter; };
        // An unset host means the simulated computer name, while a set but empty one means an
        // empty name. A plain string could not tell the two apart.
        hooks.hostName = [this] { return host ? *host : getComputerName(); };
        hooks.isDnsServer = [] { return true; };
        return DnsServerRole(std::move(hooks));
    }

    SimRootGuard root;
    // In order: the zone, the address to publish and the switch. An empty switch turns adding off.
    DnsServerRole::Values values{"corp.example", "100.64.0.7", "1"};
    // Differs from the published address, so a mix-up of the two would show in the commands.
    std::string adapter = "100.64.0.9";
    std::optional<std::string> host;
};

TEST_F(DnsServerRoleTest, AddPublishesTheRecordInItsScopeWithThePolicyAndRemoveTakesAllThreeAway)
{
    {
        ConsoleLogCapture log;
        role().addDnsARecord();
        EXPECT_TRUE(log.contains("addDnsARecord: Add-DnsServerZoneScope exit code: 0")) << log.text();
        EXPECT_TRUE(log.contains("Exit code from dnscmd /clearcache: 0")) << log.text();
    }
    const std::vector<std::string> added{
        "powershell.exe -NonInteractive Add-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV'",
        "powershell.exe -NonInteractive Add-DnsServerResourceRecord -ZoneName 'corp.example' -A -Name 'ws1' "
        "-IPv4Address '100.64.0.7' -ZoneScope 'KYV'",
        "powershell.exe -NonInteractive Add-DnsServerQueryResolutionPolicy -Name 'DC-KYV-FQDN' -ServerInterfaceIP "
        "'EQ,100.64.0.9' -Action ALLOW -FQDN 'EQ,ws1.corp.example' -ZoneScope 'KYV,1' -ZoneName 'corp.example'",
        "powershell.exe -NonInteractive Set-DnsServerQueryResolutionPolicy -Name 'DC-KYV-FQDN' -ServerInterfaceIP "
        "'EQ,100.64.0.9' -FQDN 'EQ,ws1.corp.example' -ZoneScope 'KYV,1' -ZoneName 'corp.example'",
        "dnscmd /clearcache",
    };
    EXPECT_EQ(added, journal());
    // Compares the server's own state, which shows that the commands took effect and that the
    // record went into the scope and not into the zone itself.
    EXPECT_EQ("zone corp.example Primary\n"
              "scope corp.example KYV\n"
              "record corp.example KYV ws1 A 100.64.0.7 3600\n"
              "policy DC-KYV-FQDN corp.example ServerInterfaceIP=EQ,100.64.0.9 FQDN=EQ,ws1.corp.example "
              "ZoneScope=KYV,1\n"
              "clearcache 1\n"
              "resetlistenaddresses 0\n",
              runKyvsim({"dns", "show"}));

    // A second add finds all three in place: the adds fail and are only
    // logged; the set moves the policy to the adapter's new address.
    adapter = "100.64.0.10";
    {
        ConsoleLogCapture log;
        role().addDnsARecord();
        EXPECT_TRUE(log.contains("addDnsARecord: Add-DnsServerZoneScope exit code: 1")) << log.text();
        EXPECT_TRUE(log.contains("addDnsARecord: Add-DnsServeZoneScope errors: Add-DnsServerZoneScope : ")) << log.text();
        EXPECT_TRUE(log.contains("addDnsARecord: Set-DnsServerQueryResolutionPolicy exit code: 0")) << log.text();
    }
    // The failed add left no second policy, and the set changed the address of the existing one.
    ASSERT_EQ(1u, DnsServerState::policies().size());
    EXPECT_EQ("EQ,100.64.0.10", DnsServerState::policies()[0].serverInterfaceIp);

    // Drops the add commands, so that the comparison below sees the removal alone.
    StandinCommands::clearJournal();
    role().removeDnsARecord();
    // The scope goes last because the policy refers to it and the record lives in it. -Force
    // suppresses the confirmation prompt, which a non-interactive shell could not answer.
    EXPECT_EQ((std::vector<std::string>{
                  "powershell.exe -NonInteractive Remove-DnsServerQueryResolutionPolicy -Name 'DC-KYV-FQDN' -ZoneName "
                  "'corp.example' -Force",
                  "powershell.exe -NonInteractive Remove-DnsServerResourceRecord -ZoneName 'corp.example' -ZoneScope "
                  "'KYV' -Name 'ws1' -RRType 'A' -Force",
                  "powershell.exe -NonInteractive Remove-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV' -Force",
                  "dnscmd /clearcache",
              }),
              journal());
    EXPECT_TRUE(DnsServerState::policies().empty());
    EXPECT_TRUE(DnsServerState::records().empty());
    EXPECT_TRUE(DnsServerState::zoneScopes("corp.example").empty());

    // Nothing left to remove: each removal fails, is logged, and the flush still runs.
    StandinCommands::clearJournal();
    ConsoleLogCapture log;
    role().removeDnsARecord();
    EXPECT_TRUE(log.contains("removeDnsARecord: Remoev-DnsServerZoneScope exit code: 1")) << log.text();
    // All four commands run although the removals fail, so no step depends on the success of the
    // one before.
    EXPECT_EQ(4u, journal().size());
    EXPECT_EQ("dnscmd /clearcache", journal().back());
}

TEST_F(DnsServerRoleTest, AMissingValueOrAnUnsafeOneRunsNoCommand)
{
    // The line field is text that has to appear in the log, and add chooses between adding and
    // removing.
    struct Case {
        const char* name;
        DnsServerRole::Values values;
        std::string adapter;
        std::optional<std::string> host;
        bool add;
        const char* line;
    };
    // Holds the UTF-8 bytes of a right single quotation mark, which PowerShell also takes as a
    // single quote. It is a named variable because a case below keeps a pointer into it.
    const std::string typographic = "corp\xE2\x80\x99.example";
    // An empty brace pair for the host leaves it unset, so the simulated name is used, while
    // std::string() gives an empty name. Removal insists on the published address too, although
    // its commands do not contain it.
    const Case cases[] = {
        {"switch off", {"corp.example", "100.64.0.7", ""}, "100.64.0.9", {}, true, "addDnsARecord: Unable to add A records and policy because setting is disabled"},
        {"no adapter address", {"corp.example", "100.64.0.7", "1"}, "", {}, true, "addDnsARecord: Unable to add A records and policy because vpn adapter ip is empty"},
        {"no VpnIp", {"corp.example", "", "1"}, "100.64.0.9", {}, true, "addDnsARecord: Unable to add A records and policy because vpn IP empty"},
        {"quote in the zone", {"corp'.example", "100.64.0.7", "1"}, "100.64.0.9", {}, true, "corp'.example"},
        {"typographic quote in the zone", {typographic, "100.64.0.7", "1"}, "100.64.0.9", {}, true, typographic.c_str()},
        {"VpnIp not an address", {"corp.example", "100.64.0.7'; x", "1"}, "100.64.0.9", {}, true, "not a dotted-decimal IPv4 address: 100.64.0.7'; x"},
        {"empty host name", {"corp.example", "100.64.0.7", "1"}, "100.64.0.9", std::string(), true, "the host name is empty"},
        {"remove without VpnIp", {"corp.example", "", "1"}, "100.64.0.9", {}, false, "removeDnsARecord: Unable to remove records and policy because vpnIp empty"},
        {"remove without zone", {"", "100.64.0.7", "1"}, "100.64.0.9", {}, false, "removeDnsARecord: Unable to Remove records and policy because dnsSuffix is empty"},
        {"remove with a quote in the zone", {"corp'.example", "100.64.0.7", "1"}, "100.64.0.9", {}, false, "corp'.example"},
        {"remove with an empty host name", {"corp.example", "100.64.0.7", "1"}, "100.64.0.9", std::string(), false, "the host name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        values = c.values;
        adapter = c.adapter;
        host = c.host;
        // Cleared for each case, so a command run by one case is not blamed on the next.
        StandinCommands::clearJournal();
        ConsoleLogCapture log;
        if (c.add)
            role().addDnsARecord();
        else
            role().removeDnsARecord();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(journal().empty());
    }
}

TEST_F(DnsServerRoleTest, TheServerGenerationDecidesWhatRuns)
{
    struct Case {
        std::vector<std::string> facts;
        bool adds;
        bool resets;
    };
    // Adding needs a server of version 10.0, while resetting works from 6.2 on. Version 6.1 gets
    // neither, and neither does product type 1, a workstation, even at 10.0. Types 2 and 3 are a
    // domain controller and a plain server, and they behave alike.
    const Case cases[] = {
        {{"product_type=3", "major=10", "minor=0"}, true, true},
        {{"product_type=2", "major=10", "minor=0"}, true, true},
        {{"product_type=3", "major=6", "minor=3"}, false, true},
        {{"product_type=3", "major=6", "minor=2"}, false, true},
        {{"product_type=3", "major=6", "minor=1"}, false, false},
        {{"product_type=1", "major=10", "minor=0"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facts[0] + " " + c.facts[1] + " " + c.facts[2]);
        os(c.facts);
        StandinCommands::clearJournal();
        {
            ConsoleLogCapture log;
            role().addDnsARecord();
            EXPECT_EQ(c.adds, !journal().empty());
            // The refusal has one wording for every reason, so the 10.0 workstation logs it as
            // well.
            EXPECT_EQ(!c.adds, log.contains("addDnsARecord: Unable to add A records and policy because Windows Server < 2016"));
            // substr(6) cuts off "major=", which leaves "10" or "6".
            EXPECT_TRUE(log.contains("windows version: " + c.facts[1].substr(6))) << log.text();
        }
        // Takes away what an adding row created, so that the next one starts without the scope,
        // record and policy. The result is not checked, as some rows have added nothing.
        role().removeDnsARecord();
        StandinCommands::clearJournal();
        // The server's counter keeps growing from row to row, so the check below compares against
        // its value before the call.
        const uint64_t resets = DnsServerState::listenResets();
        {
            ConsoleLogCapture log;
            role().resetDnsListeningAddresses();
            if (c.resets) {
                EXPECT_EQ(std::vector<std::string>{"dnscmd /resetlistenaddresses"}, journal());
                EXPECT_TRUE(log.contains("resetDnsListeningAddresses:  exitCode: 0 errors:  output: ")) << log.text();
            } else {
                EXPECT_TRUE(journal().empty());
            }
        }
        EXPECT_EQ(resets + (c.resets ? 1 : 0), DnsServerState::listenResets());
        EXPECT_EQ(c.facts[0] != "product_type=1", isWindowsServer());
    }
}

TEST_F(DnsServerRoleTest, AFlushThatFailsLogsOnlyItsExitCode)
{
    // The scripted command writes to both streams and ends with code 5, which gives the log
    // something to leave out.
    StandinCommands::addScript({0, "dnscmd /clearcache", "some output\r\n", "some errors\r\n", 5});
    ConsoleLogCapture log;
    role().flushDnsServerCache();
    EXPECT_TRUE(log.contains("flushDnsServerCache: Running dns clear cache command: dnscmd /clearcache")) << log.text();
    EXPECT_TRUE(log.contains("Exit code from dnscmd /clearcache: 5")) << log.text();
    EXPECT_FALSE(log.contains("some output"));
    EXPECT_FALSE(log.contains("some errors"));
}

TEST_F(DnsServerRoleTest, TheDnsServiceCountsAsRunningWhenStartPendingOrRunning)
{
    {
        ConsoleLogCapture log;
        // No service named DNS has been created yet, and a missing service counts as not running.
        EXPECT_FALSE(isDnsServiceRunning());
        EXPECT_TRUE(log.contains("DNS: Unable to get a handle on DNS service")) << log.text();
    }
    using SCM = ServiceControlManager;
    // The account is set just for creating the service and removed afterwards, so the state checks
    // run without it.
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    SCM::Config config;
    config.binaryPathName = "C:\\Windows\\System32\\dns.exe";
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::createService("DNS", config, 0xF01FF, handle));
    unsetenv("KYV_SIM_ACCOUNT");
    // Windows numbers these states 1 stopped, 2 start pending, 3 stop pending, 4 running and 7
    // paused. Only 2 and 4 may count as running.
    for (uint32_t state : {1u, 2u, 3u, 4u, 7u}) {
        // The state as the service's own process would have reported it
        // (no process: the manager does not look for its end).
        HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
            // The state is bound as text, so the cast stores it as a number.
            tx.exec("UPDATE services SET state = CAST(? AS INTEGER), pid = 0 WHERE CAST(name AS TEXT) = 'DNS'",
                    {std::to_string(state)});
            // An update that matched no row would leave the earlier state in place, and the loop
            // would then test the wrong one.
            ASSERT_EQ(1, tx.changes());
        });
        ConsoleLogCapture log;
        EXPECT_EQ(state == 2 || state == 4, isDnsServiceRunning()) << state;
        EXPECT_TRUE(log.contains("DNS: Service state is: " + std::to_string(state))) << log.text();
    }
}

} // namespace

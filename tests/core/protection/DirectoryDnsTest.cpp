/*
 * Checks that a host's DNS records in the product's tunnel ranges are removed from a simulated DNS
 * server while its other records stay. There are two routes: MIManagedManager deletes through the
 * management interface, and AdDnsCleanup tries that route first, then falls back to PowerShell
 * commands run zone by zone. The fixture seeds zones and records, puts a fake clock in the manager
 * and wires the cleanup's hooks to it. Tests set static faults or scripted commands, run a pass,
 * then compare the records left, the log and the command journal. The manager is a singleton that
 * keeps its zone list, so it has to be destroyed wherever a test needs a fresh listing or a fresh
 * initialization.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "common/Conditional.h"
#include "common/OSInfo.h"
#include "core/protection/AdDnsCleanup.h"
#include "core/protection/MIManagedManager.h"
#include "core/protection/ProductTunnelRanges.h"
#include "platform/dnsserver/DnsApi.h"
#include "platform/dnsserver/DnsServerState.h"
#include "platform/sim/StandinCommands.h"
#include "platform/wmi/MiClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kyv::platform;

// Seconds, shared by all tests here and not reset between them. Tests only add to it and rely on
// differences, not on the absolute value.
int64_t s_now = 1000000;
int64_t fakeClock()
{
    return s_now;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty part would give text.size() + 1.
size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// The product's IPv6 prefix with a host part, written out in full.
std::string productIpv6(const std::string& last)
{
    // The prefix supplies the first four groups and three zero groups follow, so last has to be a
    // full four-digit group such as "0001" to match the stored text.
    return productTunnelRanges().ipv6 + ":0000:0000:0000:" + last;
}

std::set<std::string> left()
{
    // A set makes the comparison independent of the order in which the server returns records.
    // Type and scope are left out, so two records that differ only in those would fall together.
    std::set<std::string> out;
    for (const auto& record : DnsServerState::records())
        out.insert(record.owner + "." + record.zone + " " + record.data);
    return out;
}

// ws1 has records in two zones, some in the tunnel ranges; ws2 has one in range too.
class DirectoryDnsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Starts at -1 so that a run which never reports a status fails the check.
        int status = -1;
        runKyvsim({"os", "host_name=ws1"}, &status);
        ASSERT_EQ(0, status);
        for (const char* zone : {"corp.example", "lab.example"})
            ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({zone}));
        // The management route names this zone in its query, but the PowerShell route runs no
        // removal command for it. That difference is why later tests count commands for two zones,
        // not three.
        ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({"_msdcs.corp.example", "Primary", true}));
        for (const auto& [zone, owner, type, data] : seeded())
            ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addRecord({zone, "", owner, type, data}));
        MIManagedManager::setClock(fakeClock);
        // A manager left by an earlier test would still hold that test's zone list, so it is
        // dropped before anything calls instance().
        MIManagedManager::destroyInstance();
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the manager goes away while the
        // simulated root still exists.
        MIManagedManager::destroyInstance();
        MIManagedManager::setClock(nullptr);
    }

    struct Seed {
        std::string zone, owner, type, data;
    };
    static std::vector<Seed> seeded()
    {
        return {
            {"corp.example", "ws1", "A", "100.64.0.7"},
            {"corp.example", "ws1", "A", "100.63.255.1"},
            {"corp.example", "ws1", "A", "192.0.25.9"},
            {"corp.example", "ws1", "AAAA", productIpv6("0001")},
            {"corp.example", "ws2", "A", "100.64.0.8"},
            {"lab.example", "ws1", "A", "100.127.255.1"},
            {"lab.example", "ws1", "A", "192.0.2.9"},
            {"lab.example", "ws1", "A", "10.100.64.1"},
        };
    }
    // What a complete cleanup for ws1 leaves. The ws2 address is in range but stays, because
    // deletion goes by host name as well as by address.
    static std::set<std::string> kept()
    {
        return {"ws1.corp.example 100.63.255.1", "ws1.corp.example 192.0.25.9", "ws2.corp.example 100.64.0.8",
                "ws1.lab.example 10.100.64.1"};
    }

    // The hooks capture the fixture and the flag is passed by reference, so the returned object is
    // for use within the test that made it.
    AdDnsCleanup cleanup(std::atomic<bool>& failed)
    {
        AdDnsCleanup::Hooks hooks;
        hooks.isDnsServer = [] { return true; };
        hooks.connected = [] { return true; };
        hooks.tunnelIpv4 = [] { return std::string("100.64.0.7"); };
        hooks.tunnelIpv6 = [] { return std::string(); };
        hooks.hostName = [] { return getComputerName(); };
        // The manager is looked up on each call, so a test may destroy it between two passes and
        // the next pass gets a new one.
        hooks.removeThroughManagement = [](const std::string& host) {
            return MIManagedManager::instance()->removeARecords(host);
        };
        // Copied when the cleanup is built, so a test has to change the limit before it calls
        // cleanup().
        hooks.commandLimit = commandLimit;
        hooks.flushCache = [this] { ++flushes; };
        hooks.pauseSteps = 0;
        return AdDnsCleanup(trigger, failed, std::move(hooks));
    }

    // Declared first, so it is built before the other members and destroyed after them.
    SimRootGuard root;
    Conditional trigger;
    // Adds up over all passes of one test.
    int flushes = 0;
    std::chrono::nanoseconds commandLimit = std::chrono::seconds(DnsServerRole::kCommandSeconds);
};

TEST(MIManagedManagerRangeTest, PrefixesCountUpToTheirClosingDot)
{
    const std::string ipv6 = productTunnelRanges().ipv6;
    // Prefixes are compared with case. If the configured prefix has no lower-case letters, this
    // copy equals it and has to match, which is why the expected value below is computed instead
    // of fixed.
    std::string upper = ipv6;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::pair<std::string, bool> cases[] = {
        {"100.64.0.7", true},
        {"100.127.255.1", true},
        {"100.63.255.1", false},
        {"100.128.0.1", false},
        {"10.100.64.1", false},
        {"192.0.2.9", true},
        {"192.0.25.9", false},
        {"198.51.100.1", true},
        {"198.51.1000.1", false},
        {"203.0.113.4", true},
        {"192.88.99.1", true},
        {"192.0.0.1", true},
        {productTunnelRanges().ipv4[0] + ".1", true},
        {productTunnelRanges().ipv4[4] + ".200", true},
        {productTunnelRanges().ipv4[0] + "0.1", false},
        {ipv6 + ":0:0:0:1", true},
        {ipv6 + "1:0:0:1", false},
        {upper + ":0:0:0:1", upper == ipv6},
        {"", false},
    };
    for (const auto& [address, inRange] : cases)
        EXPECT_EQ(inRange, MIManagedManager::isInOurIpRange(address)) << address;
}

TEST_F(DirectoryDnsTest, TheManagementPathDeletesTheHostsTunnelRecordsAndListsZonesOnceAnHour)
{
    {
        ConsoleLogCapture log;
        // One term per zone, including the one that holds no records. This call already fetches
        // the zones, so the single listing counted below serves both it and the removal.
        EXPECT_EQ("where OwnerName = \"ws1.corp.example\" or OwnerName = \"ws1.lab.example\" or OwnerName = "
                  "\"ws1._msdcs.corp.example\"",
                  MIManagedManager::instance()->getZonesClause("ws1"));
        EXPECT_TRUE(MIManagedManager::instance()->removeARecords("ws1")) << log.text();
        EXPECT_EQ(1u, count(log.text(), "Getting zones list")) << log.text();
        EXPECT_TRUE(log.contains("Tried to delete A Records with ip 100.64.0.7 by domain DNS_STATUS result: 0"));
        EXPECT_TRUE(log.contains("Tried to delete AAAA Records with ip " + productIpv6("0001") +
                                 " by domain DNS_STATUS result: 0"))
            << log.text();
    }
    EXPECT_EQ(kept(), left());

    // Within the hour the zones are not listed again; another host or an
    // hour later they are.
    s_now += 3599;
    {
        ConsoleLogCapture log;
        // Nothing in range is left for ws1, and a pass that finds nothing to delete still counts
        // as success.
        EXPECT_TRUE(MIManagedManager::instance()->removeARecords("ws1"));
        EXPECT_EQ(0u, count(log.text(), "Getting zones list"));
    }
    ConsoleLogCapture log;
    MIManagedManager::instance()->removeARecords("ws2");
    // Exactly 3600 seconds after the last listing is old enough for a new one, while 3599 above
    // was not.
    s_now += 3600;
    MIManagedManager::instance()->removeARecords("ws2");
    EXPECT_EQ(2u, count(log.text(), "Getting zones list")) << log.text();
    EXPECT_EQ((std::set<std::string>{"ws1.corp.example 100.63.255.1", "ws1.corp.example 192.0.25.9",
                                     "ws1.lab.example 10.100.64.1"}),
              left());
}

TEST_F(DirectoryDnsTest, FailuresOfTheManagementPathAreCountedAsThePassGoesOn)
{
    {
        // A refused deletion is logged and the scan goes on.
        DnsApi::setFault(9002);
        ConsoleLogCapture log;
        EXPECT_FALSE(MIManagedManager::instance()->removeARecords("ws1"));
        // This is the last seeded of ws1's four in-range records, so its line shows that an
        // earlier refusal did not stop the scan.
        EXPECT_TRUE(log.contains("Tried to delete A Records with ip 192.0.2.9 by domain DNS_STATUS result: 9002"))
            << log.text();
        EXPECT_EQ(seeded().size(), DnsServerState::records().size());
        DnsApi::clearFault();
    }
    {
        // No zone: nothing is read or deleted, and the pass is no success.
        MiClient::setFault(MiClient::Step::QueryInstances, MiClient::MI_RESULT_FAILED);
        // The block above left a manager with a fresh zone list for ws1. Without dropping it the
        // cached zones would be used and the query fault would never be reached.
        MIManagedManager::destroyInstance();
        ConsoleLogCapture log;
        EXPECT_FALSE(MIManagedManager::instance()->removeARecords("ws1"));
        EXPECT_TRUE(log.contains("MI_Operation_GetInstance failed. MI_RESULT: 1")) << log.text();
        EXPECT_TRUE(log.contains("Done getting zones, found 0")) << log.text();
        EXPECT_EQ(seeded().size(), DnsServerState::records().size());
        MiClient::clearFaults();
    }
    {
        MiClient::setFault(MiClient::Step::Initialize, 2);
        // A manager that is already initialized would not meet this fault, so a new one has to be
        // created while it is set.
        MIManagedManager::destroyInstance();
        ConsoleLogCapture log;
        EXPECT_FALSE(MIManagedManager::instance()->removeARecords("ws1"));
        // The second call meets the same uninitialized manager and is refused again, with its own
        // log line and without listing zones.
        EXPECT_FALSE(MIManagedManager::instance()->removeARecords("ws1"));
        EXPECT_TRUE(log.contains("MI_Application_Initialize failed. MI_RESULT: 2")) << log.text();
        EXPECT_EQ(2u, count(log.text(), "Unable to attempt dns operations because managed object is uninitialized"));
        EXPECT_EQ(0u, count(log.text(), "Getting zones list"));
        MiClient::clearFaults();
    }
}

TEST(AdDnsCleanupTest, ZoneNamesAreTheRowsAfterTheDashes)
{
    // Rows above the dashes are ignored, even one that looks like a name. Blank rows are skipped
    // and leading whitespace is dropped. A name ends at a space but not at a tab, hence
    // "lab.example\tPrimary" in the result.
    const std::string listing = "\r\nZoneName   ZoneType   IsAutoCreated\r\nnot.a.zone\r\n"
                                "--------   --------   -------------\r\n"
                                "corp.example   Primary   False\r\n\r\n   \r\n\tlab.example\tPrimary   False\r\n\r\n";
    EXPECT_EQ((std::vector<std::string>{"corp.example", "lab.example\tPrimary"}), AdDnsCleanup::zoneNames(listing));
    // Without a row of dashes no row counts as a zone.
    EXPECT_TRUE(AdDnsCleanup::zoneNames("corp.example Primary\r\n").empty());
}

TEST(AdDnsCleanupTest, TheRemovalCommandsCoverTheRangesInEightPipelines)
{
    // The first command covers the fixed prefixes and IPv6. The other seven share the 64 second
    // octets from 100.64 to 100.127, ten each and four in the last: 6 * 10 + 4 = 64.
    const auto commands = AdDnsCleanup::removalCommands("corp.example", "ws1");
    ASSERT_EQ(8u, commands.size());
    const ProductTunnelRanges& ranges = productTunnelRanges();
    auto v4 = [](const std::string& pattern) { return "$_.RecordData.IPv4Address -Like '" + pattern + "'"; };
    // The whole text is compared, including the alternating one and two spaces before -or. This
    // command begins the alternation with two spaces, the octet commands with one.
    const std::string first = "powershell.exe -NonInteractive Get-DnsServerResourceRecord -ZoneName 'corp.example' "
                              "-Name 'ws1' | Where-Object {" +
        v4(ranges.ipv4[0] + ".*") + "  -or " + v4(ranges.ipv4[1] + ".*") + " -or " + v4(ranges.ipv4[2] + ".*") +
        "  -or " + v4(ranges.ipv4[3] + ".*") + " -or " + v4(ranges.ipv4[4] + ".*") + "  -or " + v4("203.0.113.*") +
        " -or " + v4("192.0.0.*") + "  -or " + v4("192.0.2.*") + " -or " + v4("192.88.99.*") + "  -or " +
        v4("198.51.100.*") + " -or $_.RecordData.IPv6Address -Like '" + ranges.ipv6 + "*'  } | "
                                                                                      "Remove-DnsServerResourceRecord -ZoneName 'corp.example' -force";
    EXPECT_EQ(first, commands[0]);
    EXPECT_NE(std::string::npos, commands[1].find("{" + v4("100.64.*.*") + " -or " + v4("100.65.*.*") + "  -or "));
    EXPECT_NE(std::string::npos, commands[1].find(v4("100.73.*.*") + "  }"));
    EXPECT_NE(std::string::npos, commands[7].find("{" + v4("100.124.*.*") + " -or " + v4("100.125.*.*") + "  -or " + v4("100.126.*.*") + " -or " + v4("100.127.*.*") + "  }"));
    // Each octet has to turn up in exactly one command, which catches a gap or an overlap where
    // batches meet, such as 73 and 74.
    for (int octet = 64; octet <= 127; ++octet) {
        size_t in = 0;
        for (const auto& command : commands)
            in += count(command, "'100." + std::to_string(octet) + ".*.*'");
        EXPECT_EQ(1u, in) << octet;
    }
}

TEST_F(DirectoryDnsTest, AManagementFaultFallsBackToPowerShellZoneByZone)
{
    std::atomic<bool> failed{false};
    // Makes the management removal report failure, which is what sends the pass to PowerShell.
    MiClient::setFault(MiClient::Step::GetElement, MiClient::MI_RESULT_FAILED);
    {
        ConsoleLogCapture log;
        // pass() returns true even when a command fails, as the second pass below shows. The
        // outcome is carried by the failed flag.
        EXPECT_TRUE(cleanup(failed).pass());
        EXPECT_TRUE(log.contains("WMI dns record removal failed, so using powershell instead")) << log.text();
        EXPECT_EQ(0u, count(log.text(), "powershell to remove ip from ad dns exit code is"));
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(1, flushes);
    const auto runs = StandinCommands::journal("powershell");
    // One zone listing plus eight removal commands for each of two zones: 1 + 2 * 8 = 17.
    ASSERT_EQ(17u, runs.size());
    EXPECT_EQ(AdDnsCleanup::kZoneListing, runs[0].commandLine);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(AdDnsCleanup::removalCommands("corp.example", "ws1")[i], runs[1 + i].commandLine);
        EXPECT_EQ(AdDnsCleanup::removalCommands("lab.example", "ws1")[i], runs[9 + i].commandLine);
    }
    // PowerShell shows an IPv6 address in its short form, which the
    // product's pattern of four full groups does not match.
    std::set<std::string> expected = kept();
    expected.insert("ws1.corp.example " + productIpv6("0001"));
    EXPECT_EQ(expected, left());

    // One failed command of the pass makes the pass a failure, wherever it came.
    StandinCommands::addScript({0, "*-ZoneName 'corp.example'*100.74.*", "", "error\r\n", 1});
    // The scripted failure hits the third command of the first zone. The commands after it
    // succeed, and the flag has to be set all the same.
    ConsoleLogCapture log;
    EXPECT_TRUE(cleanup(failed).pass());
    EXPECT_EQ(1u, count(log.text(), "powershell to remove ip from ad dns exit code is 1")) << log.text();
    EXPECT_TRUE(failed);

    // A working management path clears it.
    MiClient::clearFaults();
    MIManagedManager::destroyInstance();
    EXPECT_TRUE(cleanup(failed).pass());
    EXPECT_FALSE(failed);
}

TEST_F(DirectoryDnsTest, AHangingPowerShellIsEndedAtTheLimitAndCountsAsFailed)
{
    MiClient::setFault(MiClient::Step::Initialize, 1);
    StandinCommands::Script hang;
    // 100.84 opens the fourth command of the second zone, the 13th of 17 runs, so four more have
    // to follow the hang.
    hang.pattern = "*-ZoneName 'lab.example'*100.84.*";
    hang.hang = true;
    StandinCommands::addScript(hang);
    // Long enough that no other command reaches it on a loaded machine (a
    // sanitized powershell stand-in can take a second to start), short enough
    // not to hold the suite up.
    commandLimit = std::chrono::seconds(5);
    std::atomic<bool> failed{false};
    ConsoleLogCapture log;
    EXPECT_TRUE(cleanup(failed).pass());
    // 1460 is the Windows code ERROR_TIMEOUT, logged here in place of an exit code of the
    // command's own.
    EXPECT_EQ(1u, count(log.text(), "powershell to remove ip from ad dns exit code is 1460")) << log.text();
    // The pass went on past the ended command.
    EXPECT_EQ(17u, StandinCommands::journal("powershell").size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(1, flushes);
}

TEST_F(DirectoryDnsTest, AZoneOrHostNameThatCouldEndItsLiteralRunsNoCommand)
{
    MiClient::setFault(MiClient::Step::Initialize, 1);
    // The second name holds the UTF-8 bytes of a right single quotation mark. PowerShell accepts
    // that character as a single quote too, so it would end the literal just as the plain one
    // does.
    for (const std::string zone : {"bad'zone.example", "bad\xE2\x80\x99zone.example"})
        ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({zone}));
    std::atomic<bool> failed{false};
    {
        ConsoleLogCapture log;
        cleanup(failed).pass();
        EXPECT_EQ(2u, count(log.text(), "RemoveIPFromADDNS: skipping a zone name with characters other than")) << log.text();
    }
    for (const auto& run : StandinCommands::journal("powershell"))
        EXPECT_EQ(std::string::npos, run.commandLine.find("bad")) << run.commandLine;
    // The two ordinary zones still get their full set of commands, so a skipped name does not end
    // the pass.
    EXPECT_EQ(17u, StandinCommands::journal("powershell").size());
}

} // namespace

/*
 * Checks that a gateway's MAC address comes from a fitting ARP table row or, after repeated
 * attempts, from an ARP request, and that connected adapters are logged. The fixture builds
 * adapters and a default route with kyvsim commands, then wraps the default table reader and ARP
 * sender in counters and replaces the sleep. A test can so assert the exact cost of a lookup as
 * well as its answer. The adapter log test sets up a root of its own.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/ConnectedAdapterLog.h"
#include "core/protection/GatewayMacLookup.h"
#include "platform/net/ArpTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kyv::platform::ArpTable;

namespace {

// The failed ASSERT leaves only this helper, so the calling test goes on with the failure
// recorded. The message reads args[0] and args[1], so at least two words are needed.
void kyvsim(const std::vector<std::string>& args)
{
    int status = -1;
    runKyvsim(args, &status);
    ASSERT_EQ(status, 0) << args[0] << " " << args[1];
}

class GatewayMacLookupTest : public testing::Test {
protected:
    void SetUp() override
    {
        kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
                "192.168.1.20/24", "--gateway", "192.168.1.1", "--dns", "192.168.1.1,9.9.9.9"});
        kyvsim({"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--index", "9", "--address",
                "10.20.0.5/16"});
        kyvsim({"adapter", "add", "Spare", "--type", "6", "--status", "down", "--index", "11"});
        // The default route ties the gateway to interface 7, which is why a row for the same
        // address on interface 9 does not count.
        kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"});
    }

    // The table attempts (each begins with the size question) counted, the
    // pauses not slept.
    GatewayMacLookup lookup()
    {
        GatewayMacLookup::Hooks hooks;
        hooks.readTable = [this](kyv::platform::MIB_IPNETTABLE* table, uint32_t* size) {
            // Only the call with a null table is counted; the call that then fetches the rows
            // belongs to the same attempt.
            reads += table ? 0 : 1;
            return GatewayMacLookup::defaultReadTable(table, size);
        };
        hooks.sendArp = [this](uint32_t destination, void* mac, uint32_t* length) {
            ++requests;
            return GatewayMacLookup::defaultSendArp(destination, mac, length);
        };
        hooks.sleep = [this](std::chrono::milliseconds length) {
            EXPECT_EQ(length, GatewayMacLookup::kPause);
            ++pauses;
        };
        return GatewayMacLookup(hooks);
    }

    SimRootGuard m_root;
    // The counters belong to the fixture and are not reset by lookup(), so assert on them before a
    // second lookup in the same test.
    int reads = 0;
    int pauses = 0;
    int requests = 0;
};

} // namespace

TEST_F(GatewayMacLookupTest, AMatchingRowAnswersAtOnce)
{
    kyvsim({"arp", "add", "192.168.1.1", "0a-1b-2c-3d-4e-5f", "7"});
    ConsoleLogCapture log;
    // The answer is upper case without separators, whatever the form in which the row was added.
    EXPECT_EQ(lookup().lookup("192.168.1.1"), "0A1B2C3D4E5F");
    EXPECT_TRUE(log.contains("Gateway mac address is 0A1B2C3D4E5F"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(requests, 0);
}

TEST_F(GatewayMacLookupTest, RowsOfAnotherInterfaceOrAllZeroOrAnotherTextLeaveItToTheArpRequest)
{
    // Neither row is usable: the first has the right interface but a zero address, the second a
    // real address on interface 9. The neighbour entry does not appear as a table row; it is what
    // answers the ARP request.
    kyvsim({"arp", "add", "192.168.1.1", "00-00-00-00-00-00", "7"});
    kyvsim({"arp", "add", "192.168.1.1", "00-15-5d-99-99-99", "9"});
    kyvsim({"arp", "neighbour", "192.168.1.1", "00-15-5d-0a-0b-0c"});
    ConsoleLogCapture log;
    EXPECT_EQ(lookup().lookup("192.168.1.1"), "00155D0A0B0C");
    EXPECT_TRUE(log.contains("mac address is 0, skipping"));
    EXPECT_TRUE(log.contains("MAC address from sendarp is 00155D0A0B0C"));
    EXPECT_EQ(reads, 5);
    // The count equals that of the reads, so there is a pause after the fifth failed attempt too,
    // before the single request goes out.
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(requests, 1);

    // A leading zero is another text: no row matches it.
    kyvsim({"arp", "add", "192.168.1.1", "0a-1b-2c-3d-4e-5f", "7"});
    EXPECT_EQ(lookup().lookup("192.168.1.01"), "");
}

TEST_F(GatewayMacLookupTest, AnEmptyTableAndNoAnswerGiveNothing)
{
    ConsoleLogCapture log;
    EXPECT_EQ(lookup().lookup("192.168.1.1"), "");
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(requests, 1);
    // No neighbour was added, so the request itself fails and its error code is logged before the
    // lookup gives up with an empty string.
    EXPECT_TRUE(log.contains("Result of SendArp is error: 67"));
    EXPECT_TRUE(log.contains("Couldn't determine the MAC Address of Gateway"));
}

TEST(ConnectedAdapterLogTest, OneLinePerUpAdapterWithWhatItHas)
{
    SimRootGuard root;
    kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--address", "192.168.1.20/24", "--gateway",
            "192.168.1.1", "--dns", "192.168.1.1,9.9.9.9"});
    kyvsim({"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--address", "10.20.0.5/16"});
    // Spare has an address like the others, so only its down status can keep it out of the log.
    kyvsim({"adapter", "add", "Spare", "--type", "6", "--status", "down", "--address", "10.30.0.5/16"});
    ConsoleLogCapture log;
    logConnectedAdapters();
    EXPECT_TRUE(log.contains("Connected adapters:"));
    EXPECT_TRUE(log.contains(
        "Adapter name: Ethernet IP: 192.168.1.20 Gateway IP: 192.168.1.1 DNS Servers: 192.168.1.1, 9.9.9.9\n"));
    // The newline straight after the address shows that a missing gateway and missing DNS servers
    // are left out together with their labels.
    EXPECT_TRUE(log.contains("Adapter name: Wi-Fi IP: 10.20.0.5\n"));
    EXPECT_FALSE(log.contains("Spare"));
}

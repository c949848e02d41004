/*
 * Adapters are seeded into a simulated machine and read back through KYVAdapters, whose records,
 * JSON text, index lookups and log lines are then checked. Seeding goes through the kyvsim tool
 * or, for fields set directly, through the fixture's adapter() and add(); later edits run in a
 * NetState transaction. A record is a snapshot, so a test that changes the table enumerates again
 * and compares old and new records. A ConsoleLogCapture has to exist before the call whose output
 * it checks.
 */
#include "NetFixture.h"

#include "corelib/KYVAdapters.h"
#include "platform/net/IpHelper.h"
#include "support/ConsoleLogCapture.h"

using namespace kyv::platform;

class Adapters : public NetTest { };

TEST_F(Adapters, TheExampleAdapterSeededByTheToolReadsAsWindowsShowsIt)
{
    {
        // The block ends the capture before any adapter is seeded. With an empty table the
        // enumeration itself fails with 232, and the caller sees an empty list plus this log line,
        // not an exception.
        ConsoleLogCapture log;
        EXPECT_TRUE(KYVAdapters::getConnectedAdapters(false).empty());
        EXPECT_TRUE(log.contains(
            "Unable to get connected adapter ip addresses, GetAdaptersAddresses returned error: 232"));
    }
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--description", "Intel(R) Ethernet Connection I219-LM", "--type", "6",
                      "--address", "192.168.1.20/24", "--gateway", "192.168.1.1", "--dns", "192.168.1.1,8.8.8.8",
                      "--metric", "25", "--ipv6", "0"}),
              0);
    auto adapters = KYVAdapters::getConnectedAdapters(false);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0]->toString(),
              "Ethernet,Intel(R) Ethernet Connection I219-LM,192.168.1.20/255.255.255.0,192.168.1.1,192.168.1.1, "
              "8.8.8.8,type=6,metric=25");
    // The JSON text escapes the slash: the doubled backslash in this literal is one backslash in
    // the real output.
    EXPECT_EQ(KYVAdapters::adaptersToJson(adapters), "{ \"Ethernet\": \"192.168.1.20\\/255.255.255.0\" }");
    EXPECT_EQ(KYVAdapters::adaptersToJson({}), "{ }");
}

TEST_F(Adapters, RecordTakesOnlyIpv4AndTheLastGateway)
{
    auto interface = adapter("Ethernet", "NIC", 6, {{"fe80::1", 64}, {"10.0.0.5", 8}, {"10.1.0.5", 16}});
    interface.gateways = {{"10.0.0.1", 0}, {"fe80::1", 0}, {"10.0.0.2", 0}};
    interface.dnsServers = {{"1.1.1.1", 0}, {"fe80::53", 0}, {"8.8.8.8", 0}, {"9.9.9.9", 0}};
    add(interface);
    auto ipv6Gateway = adapter("Wi-Fi", "Wireless", 71, {{"192.168.0.2", 24}});
    // With an IPv6 gateway alone the record must report no gateway at all.
    ipv6Gateway.gateways = {{"fe80::1", 0}};
    add(ipv6Gateway);

    ConsoleLogCapture log;
    auto adapters = KYVAdapters::getAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0]->getIpAddress(), "10.0.0.5");
    EXPECT_EQ(adapters[0]->getAddressesString(), "10.0.0.5/255.0.0.0,10.1.0.5/255.255.0.0");
    EXPECT_EQ(adapters[0]->getGateway(), "10.0.0.2");
    EXPECT_EQ(adapters[0]->getDnsServers(), "1.1.1.1, 8.8.8.8, 9.9.9.9");
    EXPECT_FALSE(adapters[1]->hasGateway());
    // One member per name, holding the last address; every address logged.
    EXPECT_EQ(KYVAdapters::adaptersToJson({adapters[0]}), "{ \"Ethernet\": \"10.1.0.5\\/255.255.0.0\" }");
    EXPECT_TRUE(log.contains("Adapter Ethernet has ip address 10.0.0.5/255.0.0.0"));
    EXPECT_TRUE(log.contains("Adapter Ethernet has ip address 10.1.0.5/255.255.0.0"));
    EXPECT_TRUE(log.contains("Ethernet adapter has ipv6 enabled flag set"));
}

TEST_F(Adapters, NamesAreAnsiBytesCutAtTheirLimits)
{
    // The seeded name is UTF-8 and the record holds one byte per character: C3 A9 becomes E9, E2
    // 82 AC becomes 80, and the Omega becomes a space, which is why the expected text ends in two
    // spaces.
    add(adapter("Caf\xC3\xA9 \xE2\x82\xAC \xCE\xA9", std::string(200, 'd'), 6));
    // Too long a text is cut, not refused: 300 characters of name leave 255, and the 200
    // characters of description above leave 127.
    add(adapter(std::string(300, 'n'), "x", 6));
    auto adapters = KYVAdapters::getAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0]->getName(), "Caf\xE9 \x80  "); // Omega is not in the code page
    EXPECT_EQ(adapters[0]->getDescription(), std::string(127, 'd'));
    EXPECT_EQ(adapters[1]->getName(), std::string(255, 'n'));
}

TEST_F(Adapters, TunnelAdaptersAreRecognised)
{
    // The two answers are independent, so each row states both: isType is the expected result of
    // isConnectionType(type), isVpnAdapter that of the method of the same name. The WireGuard row
    // matches its type without counting as a VPN adapter, and the TAP row does the reverse. The
    // "Ethernet 3" row shows that a tunnel's name in the description is not enough.
    struct Case {
        const char* name;
        const char* description;
        VpnType type;
        bool isType;
        bool isVpnAdapter;
    };
    const Case cases[] = {
        {"KYV Adapter", "Wintun", VpnType::None, false, true},
        {"KYV Adapter #2", "Wintun", VpnType::OpenVpn, true, true},
        {"Ethernet 3", "KYV Adapter", VpnType::OpenVpn, false, false},
        {"KYVTramvex", "KYVTramvex Tunnel", VpnType::WireGuard, true, false},
        {"KYV", "KYV Connection", VpnType::IPsec, true, true},
        {"Local Area Connection", "TAP-Windows Adapter V9", VpnType::OpenVpn, false, true},
    };
    for (const auto& c : cases) {
        // A new root for each pass drops the adapter of the previous case, so exactly one is
        // listed and index 0 is the case under test.
        SimRootGuard root;
        add(adapter(c.name, c.description, 6));
        auto adapters = KYVAdapters::getAdapters();
        ASSERT_EQ(adapters.size(), 1u);
        EXPECT_EQ(adapters[0]->isConnectionType(c.type), c.isType) << c.name;
        EXPECT_EQ(adapters[0]->isVpnAdapter(), c.isVpnAdapter) << c.name;
    }
}

TEST_F(Adapters, EqualityIgnoresIndexDnsMetricAndIpv6Binding)
{
    auto first = adapter("Ethernet", "NIC", 6, {{"10.0.0.5", 24}});
    // Read as a signed 32-bit number this metric would be -1 and rank below 5. The comparison
    // further down expects 5 to be the lower one.
    first.ipv4Metric = 4294967295u;
    uint32_t one = add(first);
    // The same interface is added again under another alias to obtain a second index. Once the
    // first is deleted and the second renamed, the table holds an adapter that looks the same but
    // has another index.
    first.alias = "Ethernet copy";
    uint32_t two = add(first);
    auto adapters = KYVAdapters::getAdapters();
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        NetState::deleteInterface(tx, one);
        // This is a copy of the stored row, so the edits take effect when updateInterface writes
        // it back.
        auto changed = *NetState::interfaceByIndex(tx, two);
        changed.alias = "Ethernet";
        changed.ipv4Metric = 5;
        changed.ipv6Enabled = false;
        changed.dnsServers = {{"8.8.8.8", 0}};
        NetState::updateInterface(tx, changed);
    });
    auto later = KYVAdapters::getAdapters();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(adapters[0]->equals(*later[0]));
    EXPECT_TRUE(later[0]->hasLowerMetricThan(*adapters[0])); // the largest metric is not -1
    // The binding state read from the system is left out of equality, but the mark that IPv6 was
    // switched off takes part in it.
    later[0]->setIpv6WasDisabled();
    EXPECT_TRUE(adapters[0]->notEquals(*later[0]));
    EXPECT_NE(later[0]->toString().find(",ipv6WasDisabled,type=6,metric=5"), std::string::npos);

    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto changed = *NetState::interfaceByIndex(tx, two);
        // The address stays and the prefix goes from 24 to 16, so the mask alone must make the
        // records unequal. The fresh record carries no IPv6 mark that could cause the difference.
        changed.unicast = {{"10.0.0.5", 16}};
        NetState::updateInterface(tx, changed);
    });
    EXPECT_TRUE(adapters[0]->notEquals(*KYVAdapters::getAdapters()[0]));
}

TEST_F(Adapters, StateIsCarriedOverOnlyFromTheSameAdapter)
{
    add(adapter("Ethernet", "Old NIC", 6));
    add(adapter("Wi-Fi", "Wireless", 71));
    // These records are taken before the description changes, so they still say "Old NIC" and can
    // act as the earlier state.
    auto before = KYVAdapters::getAdapters();
    before[0]->setIpv6WasDisabled();
    before[1]->setIpv6WasDisabled();

    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto changed = *NetState::findInterface(tx, "Ethernet");
        changed.description = "New NIC";
        NetState::updateInterface(tx, changed);
    });
    auto after = KYVAdapters::getAdapters();
    after[0]->copyStateFrom(before[1]); // another name: nothing taken, not even the description
    EXPECT_TRUE(after[0]->isIPv6NotDisabled());
    EXPECT_EQ(after[0]->getDescription(), "New NIC");
    // The name decides whether it is the same adapter. Here it matches although the description
    // differs, so both the mark and the old description are taken over.
    after[0]->copyStateFrom(before[0]);
    EXPECT_FALSE(after[0]->isIPv6NotDisabled());
    EXPECT_EQ(after[0]->getDescription(), "Old NIC");
    EXPECT_EQ(after[0]->toString(), "Ethernet,Old NIC,,,ipv6WasDisabled,type=6,metric=25");
}

TEST_F(Adapters, ConnectedAdaptersLeaveOutTunnelsAndOtherKinds)
{
    add(adapter("Ethernet", "NIC", 6, {{"192.168.1.20", 24}}));
    auto down = adapter("Ethernet 2", "NIC", 6);
    // Status 2 means down. Such an adapter is missing from getAdapters() as well, which is why
    // three of the four seeded ones are counted below.
    down.operStatus = 2;
    add(down);
    add(adapter("KYVTramvex", "KYVTramvex Tunnel", 53, {{"100.64.0.7", 32}}));
    add(adapter("KYV", "KYV Connection", 23, {{"10.255.0.9", 32}}));

    {
        ConsoleLogCapture log;
        auto connected = KYVAdapters::getConnectedAdapters(false);
        ASSERT_EQ(connected.size(), 1u);
        EXPECT_EQ(connected[0]->getName(), "Ethernet");
        EXPECT_TRUE(log.contains("found unusual adapter KYVTramvex,KYVTramvex Tunnel,100.64.0.7/255.255.255.255,,,type=53"));
        EXPECT_TRUE(log.contains("found unusual adapter KYV,KYV Connection"));
        // The down adapter has an ordinary type, so it is left out without being reported as
        // unusual.
        EXPECT_FALSE(log.contains("found unusual adapter Ethernet 2"));
    }
    // Passing true lets one of the two tunnels in beside Ethernet.
    EXPECT_EQ(KYVAdapters::getConnectedAdapters(true).size(), 2u);
    EXPECT_EQ(KYVAdapters::getAdapters().size(), 3u);
    EXPECT_EQ(KYVAdapters::findAdaptersByDescription("").size(), 3u);
    // The down adapter is not listed, so position 1 is KYVTramvex, the one description that
    // contains "Tunnel".
    EXPECT_EQ(KYVAdapters::findAdaptersByDescription("Tunnel"), std::vector<uint64_t>{KYVAdapters::getAdapters()[1]->getIndex()});
    ASSERT_TRUE(KYVAdapters::getAdapterByIndex(KYVAdapters::getAdapters()[2]->getIndex()));
    EXPECT_FALSE(KYVAdapters::getAdapterByIndex(3)); // the down one
}

TEST_F(Adapters, AddressLookupComparesWholeAddresses)
{
    uint32_t first = add(adapter("Ethernet", "NIC", 6, {{"10.0.0.1", 24}, {"10.0.5.5", 24}}));
    uint32_t second = add(adapter("Ethernet 2", "NIC", 6, {{"10.0.0.15", 24}}));
    add(adapter("Empty", "NIC", 6));
    EXPECT_EQ(KYVAdapters::getAdapterIndexForIp("10.0.0.15"), std::to_string(second));
    EXPECT_EQ(KYVAdapters::getAdapterIndexForIp(" 10.0.0.1 "), std::to_string(first));
    ConsoleLogCapture log;
    EXPECT_EQ(KYVAdapters::getAdapterIndexForIp("10.0.5.5"), "-1"); // only a second address
    EXPECT_TRUE(log.contains("Unable to find adapter with ip address 10.0.5.5 to get it's index for specific ip routes"));
}

TEST_F(Adapters, EnumerationAsksAgainWhileAdaptersChangeBetweenTheCalls)
{
    add(adapter("Ethernet", "NIC", 6));
    // Two overflow answers in a row still leave an attempt that succeeds. A third one ends the
    // enumeration with an empty list and error 111, the buffer overflow code.
    NetState::setFault(IpHelper::kFaultAdaptersOverflow, 2);
    EXPECT_EQ(KYVAdapters::getAdapters().size(), 1u);
    NetState::setFault(IpHelper::kFaultAdaptersOverflow, 3);
    ConsoleLogCapture log;
    EXPECT_TRUE(KYVAdapters::getAdapters().empty());
    EXPECT_TRUE(log.contains("Cannot enumerate adapters, error code: 111"));
}

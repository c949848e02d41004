/*
 * Exercises the windowsapi wrappers against a simulated host and checks results, exact error texts
 * and the host state left behind. Each WindowsApi test first makes a SimRootGuard, then sets up
 * state through the platform classes or runKyvsim, calls a wrapper, and reads the outcome back by
 * another route. Where a second process matters, HelperProcess runs the disabled Serve test, which
 * answers one reply for each command line. Helper and parent share state through the root, so a
 * change made by one is visible to the other. An Error converts to true on failure, and its text
 * is empty on success.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "agent/kelbrin/windowsapi/Fwpuclnt.h"
#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/kelbrin/windowsapi/Kernel32.h"
#include "agent/kelbrin/windowsapi/Ntdll.h"
#include "agent/kelbrin/windowsapi/Setupapi.h"
#include "agent/kelbrin/windowsapi/WindowsApi.h"
#include "agent/sys/SystemInformation.h"
#include "platform/devices/DeviceTree.h"
#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/net/IpHelper.h"
#include "platform/net/IpHelperRows.h"
#include "platform/net/NetState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/dll/SystemLibraryFaults.h"
#include "support/HelperProcess.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace kyv::agent::windowsapi;
using kyv::platform::NetInterface;
using kyv::platform::NetState;

namespace {

// Gives the interface one IPv4 /24 and one IPv6 /64 address, which later checks count on: the
// first unicast entry has prefix 24, and an added address becomes the third. The index is assigned
// inside the transaction and carried out through the captured reference.
uint32_t addInterface(const std::string& alias)
{
    NetInterface interface;
    interface.alias = alias;
    interface.description = alias + " adapter";
    interface.unicast = {{"192.168.1.20", 24}, {"fe80::20", 64}};
    uint32_t index = 0;
    kyv::platform::HostState::of(NetState::kTables).transaction([&](kyv::platform::HostState::Tx& tx) { index = NetState::insertInterface(tx, interface); });
    return index;
}

// Copies the record out while the read is still open, so callers can compare snapshots taken
// before and after a change. The index must belong to an existing interface, because the lookup
// result is dereferenced directly.
NetInterface interfaceAt(uint32_t index)
{
    NetInterface out;
    kyv::platform::HostState::of(NetState::kTables).read([&](kyv::platform::HostState::Tx& tx) { out = *NetState::interfaceByIndex(tx, index); });
    return out;
}

MibIpForwardRow2 route(uint32_t ifIndex, const char* destination, std::uint8_t length, const char* nextHop)
{
    auto fresh = InitializeIpForwardEntry();
    EXPECT_FALSE(fresh.err) << fresh.err.text();
    MibIpForwardRow2 row = fresh.value;
    row.InterfaceIndex = ifIndex;
    row.DestinationPrefix.Prefix.Ipv4.Family = AF_INET_WIN;
    ::inet_pton(AF_INET, destination, row.DestinationPrefix.Prefix.Ipv4.Addr);
    row.DestinationPrefix.PrefixLength = length;
    row.NextHop.Ipv4.Family = AF_INET_WIN;
    ::inet_pton(AF_INET, nextHop, row.NextHop.Ipv4.Addr);
    row.Metric = 5;
    row.Protocol = MIB_IPPROTO_NETMGMT;
    row.Origin = NlroManual;
    return row;
}

// A blocking filter for outbound DNS, as the tunnel's DNS filters are made.
struct DnsFilter {
    // The filter points into this string and at the condition below, so both are members and live
    // as long as it does. A copied DnsFilter would still point at the members of the one it was
    // copied from.
    std::u16string name = u"KYVTramvex DNS";
    FwpmFilterCondition0 condition{};
    FwpmFilter0 filter{};

    DnsFilter()
    {
        condition.FieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
        condition.MatchType = FWP_MATCH_EQUAL;
        // The port is tagged as a 16-bit value and given in host byte order, unlike the addresses
        // written by inet_pton elsewhere.
        condition.ConditionValue = {FWP_UINT16, 53};
        filter.DisplayData.Name = name.data();
        filter.LayerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
        filter.SubLayerKey = FWPM_SUBLAYER_UNIVERSAL;
        filter.Weight = {FWP_UINT8, 15};
        filter.NumFilterConditions = 1;
        filter.FilterCondition = &condition;
        filter.Action.Type = FWP_ACTION_BLOCK;
    }
};

// Asks the kyvsim tool instead of the engine handle under test, so it shows what an outside
// observer sees. The tests read an empty answer as no visible filter of that name.
std::string wfpList()
{
    return runKyvsim({"wfp", "list", "--name", "KYVTramvex DNS"});
}

// Compares raw bytes, so a change to any field shows without naming the fields. It suits plain
// records like the ones here; for a type holding pointers it would compare the addresses and not
// what they point to.
template <typename T>
bool same(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every elevation-gated wrapper, each on a record that must stay as it was.
std::string gatedWrappers(uint32_t ifIndex)
{
    // Failures are gathered as text because this runs in the helper, whose answer must fit on one
    // line. A wrapper that wrongly succeeded and altered its record would add
    // "SetIfEntry=(changed);", while no entries at all gives "ok".
    std::string out;
    auto expect = [&](const char* name, const Error& err, bool unchanged) {
        if (err.text() != kNotElevated || !unchanged) out += std::string(name) + "=" + err.text() + (unchanged ? "" : "(changed)") + ";";
    };
    MibIpInterfaceRow interface {
    };
    interface.Family = AF_INET_WIN;
    interface.InterfaceIndex = ifIndex;
    // An arbitrary non-zero value, so that a refused call which still cleared or filled the record
    // would be noticed.
    interface.SitePrefixLength = 7;
    const MibIpInterfaceRow interfaceBefore = interface;
    expect("GetIpInterfaceEntry", GetIpInterfaceEntry(interface), same(interface, interfaceBefore));
    interface.Metric = 99;
    // A fresh snapshot is needed because the metric was just changed; comparing with the earlier
    // one would report a change the wrapper did not make.
    const MibIpInterfaceRow setBefore = interface;
    expect("SetIpInterfaceEntry", SetIpInterfaceEntry(interface), same(interface, setBefore));
    MibUnicastIpAddressRow address{};
    address.Address.Ipv4.Family = AF_INET_WIN;
    address.InterfaceIndex = ifIndex;
    // The record is not compared for this wrapper, so just the error text counts.
    expect("CreateUnicastIpAddressEntry", CreateUnicastIpAddressEntry(address), true);
    auto fresh = InitializeIpForwardEntry();
    MibIpForwardRow2 zero{};
    // This wrapper returns its record instead of filling one in, so being refused must leave the
    // returned value entirely zero.
    expect("InitializeIpForwardEntry", fresh.err, same(fresh.value, zero));
    MibIfRow ifRow{};
    ifRow.Index = ifIndex;
    ifRow.AdminStatus = 2;
    const MibIfRow ifBefore = ifRow;
    expect("SetIfEntry", SetIfEntry(ifRow), same(ifRow, ifBefore));
    std::u16string servers = u"10.0.0.53";
    DnsInterfaceSettings dns{};
    dns.Version = DNS_INTERFACE_SETTINGS_VERSION1;
    dns.Flags = DNS_SETTING_NAMESERVER;
    dns.NameServer = servers.data();
    expect("SetInterfaceDnsSettings", SetInterfaceDnsSettings(Guid{}, dns), true);
    return out.empty() ? "ok" : out;
}

} // namespace

// Run as a second process of the same root (HelperProcess): one command a line.
TEST(WindowsApiHelper, DISABLED_Serve)
{
    // Declared outside the loop so the session stays open between commands. No command closes it,
    // so a dynamic filter added through it lasts until the process ends.
    Handle engine = nullptr;
    DnsFilter dns;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string reply;
        // A match at position 0 makes this a prefix test, and the prefix is six characters long,
        // so "gated 3" passes index 3.
        if (line.rfind("gated ", 0) == 0) {
            // Should the helper be elevated after all, the added "admin;" makes the reply differ
            // from the expected "ok" and shows why.
            reply = (IsAdmin() ? "admin;" : "") + gatedWrappers(static_cast<uint32_t>(std::stoul(line.substr(6))));
        } else if (line == "engine-open") {
            reply = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, engine).text();
        } else if (line == "version") {
            auto version = RtlGetVersion();
            OSVersionInfoExW zero{};
            // The suffix tells a failed lookup that handed back an empty record from one that left
            // something in it. On success the record is filled, so the reply is empty.
            reply = version.err.text() + (same(version.value, zero) ? " (zero record)" : "");
        } else if (line == "routes") {
            auto rows = GetIpForwardTable2();
            reply = rows.err ? rows.err.text() : std::to_string(rows.value.size());
            for (const auto& row : rows.value) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, row.DestinationPrefix.Prefix.Ipv4.Addr, text, sizeof text);
                reply += std::string(" ") + text + "/" + std::to_string(row.DestinationPrefix.PrefixLength);
            }
        } else if (line == "dynamic-filter") {
            FwpmSession0 session{};
            session.Flags = FWPM_SESSION_FLAG_DYNAMIC;
            std::uint64_t id = 0;
            Error err = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, engine);
            // The filter is added only if the engine opened, so the reply carries the first error
            // met.
            if (!err) err = FwpmFilterAdd0(engine, dns.filter, nullptr, id);
            reply = err ? err.text() : "added " + std::to_string(id);
        }
        // The "reply " prefix sets the answer apart from what googletest prints on the same
        // stream, and endl flushes it so the parent is not left waiting on a buffered line.
        std::cout << "reply " << reply << std::endl;
    }
}

// The helper runs under an ordinary account while this process stays an administrator. Comparing
// the whole state dump catches a side effect in any table, not just in the records handed to the
// wrappers.
TEST(WindowsApi, ElevationGateLeavesEverythingAsItWas)
{
    SimRootGuard root;
    const uint32_t index = addInterface("Ethernet");
    EXPECT_TRUE(IsAdmin()); // also lays out the process tables, which belong to no wrapper
    // Must be taken after the interface is added and IsAdmin has run, or their own changes would
    // look like the work of a refused wrapper.
    const std::string before = kyv::platform::HostState::instance().dumpJson();
    ::setenv("KYV_SIM_ACCOUNT", "User", 1);
    {
        // The account is read from the environment the helper inherits, so the variable is set
        // before this line. The braces end the helper's lifetime before the variable is removed
        // and the state compared.
        HelperProcess user("WindowsApiHelper.DISABLED_Serve");
        EXPECT_EQ(user.send("gated " + std::to_string(index)), "ok");
    }
    ::unsetenv("KYV_SIM_ACCOUNT");
    EXPECT_EQ(kyv::platform::HostState::instance().dumpJson(), before);
    // An administrator gets through the same gate.
    MibIpInterfaceRow row{};
    row.Family = AF_INET_WIN;
    row.InterfaceIndex = index;
    EXPECT_FALSE(GetIpInterfaceEntry(row)) << "administrator";
}

// Naming a procedure removes that one from its library, while naming a library alone makes the
// whole library fail to load; the two expected texts show the difference. The faults are set here
// but take effect in the helper.
TEST(WindowsApi, ProcedureTakenAwayGivesItsLookupText)
{
    SimRootGuard root;
    kyv::platform::SystemLibraryFaults::remove("fwpuclnt.dll", "FwpmEngineOpen0");
    kyv::platform::SystemLibraryFaults::remove("ntdll.dll");
    // One helper is kept for the whole test, so the later success proves that a failed lookup is
    // not remembered for the life of the process.
    HelperProcess helper("WindowsApiHelper.DISABLED_Serve");
    EXPECT_EQ(helper.send("engine-open"),
              "FwpmEngineOpen0: failed to find proc: Failed to find FwpmEngineOpen0 procedure in fwpuclnt.dll: "
              "The specified procedure could not be found.");
    EXPECT_EQ(helper.send("version"),
              "RtlGetVersion: Error finding address in DLL: Failed to load ntdll.dll: The specified module could not be "
              "found. (zero record)");
    // Put back, the same process finds them on its next call.
    kyv::platform::SystemLibraryFaults::clear();
    EXPECT_EQ(helper.send("engine-open"), "");
    // Empty also means the "(zero record)" suffix is absent, so a filled version record came back.
    EXPECT_EQ(helper.send("version"), "");
}

// Adds a route through the wrapper and looks for it in the state dump, in the kyvsim listing and
// from a second process, then follows it through duplicate, delete and refusal.
TEST(WindowsApi, RoutesAreOneTableForEveryProgram)
{
    SimRootGuard root;
    const uint32_t index = addInterface("Ethernet");
    MibIpForwardRow2 row = route(index, "10.20.0.0", 16, "192.168.1.1");
    ASSERT_FALSE(CreateIpForwardEntry2(row));
    EXPECT_NE(kyv::platform::HostState::instance().dumpJson().find("10.20.0.0"), std::string::npos);
    EXPECT_NE(runKyvsim({"route", "list"}).find("10.20.0.0"), std::string::npos);
    {
        HelperProcess other("WindowsApiHelper.DISABLED_Serve");
        EXPECT_EQ(other.send("routes"), "1 10.20.0.0/16");
    }
    // The same destination, interface and next hop are already in the table, so a second add is
    // refused with 5010 instead of replacing the route.
    EXPECT_EQ(CreateIpForwardEntry2(row).text(), "CreateIpForwardEntry2: unexpected non-zero result: 5010");

    // The legacy table and the row table are the same routes.
    MibIpForwardRow2 v6 = row;
    // The IPv4 and IPv6 forms share storage, so the whole IPv6 form is cleared before it is
    // filled; otherwise bytes of the copied IPv4 address would remain in it. Interface, metric and
    // protocol carry over from the IPv4 route.
    v6.DestinationPrefix.Prefix.Ipv6 = {};
    v6.DestinationPrefix.Prefix.Ipv6.Family = AF_INET6_WIN;
    ::inet_pton(AF_INET6, "fd00:20::", v6.DestinationPrefix.Prefix.Ipv6.Addr);
    v6.DestinationPrefix.PrefixLength = 64;
    // Leaving the next hop at all zeros describes an on-link route, one without a gateway.
    v6.NextHop.Ipv6 = {};
    v6.NextHop.Ipv6.Family = AF_INET6_WIN;
    ASSERT_FALSE(CreateIpForwardEntry2(v6));
    auto rows = GetIpForwardTable2();
    ASSERT_FALSE(rows.err);
    // Stops the test here on a wrong count, since the next lines index both rows. IPv4 is expected
    // before IPv6.
    ASSERT_EQ(rows.value.size(), 2u);
    EXPECT_EQ(rows.value[0].Metric, 5u);
    EXPECT_EQ(rows.value[1].DestinationPrefix.Prefix.Family, AF_INET6_WIN);

    ASSERT_FALSE(DeleteIpForwardEntry2(row));
    EXPECT_EQ(DeleteIpForwardEntry2(row).text(), "DeleteIpForwardEntry2: unexpected non-zero result: 1168");
    EXPECT_EQ(runKyvsim({"route", "list"}).find("10.20.0.0"), std::string::npos);
    // The route was deleted above and could be added again, so 160 can come just from the injected
    // fault. A count of 1 uses it up on that call, leaving the next one to report its own error.
    NetState::setFault(kyv::platform::IpHelper::kFaultRouteBadArguments, 1);
    EXPECT_EQ(CreateIpForwardEntry2(row).text(), "CreateIpForwardEntry2: unexpected non-zero result: 160");
    // A route on an interface that does not exist is refused.
    EXPECT_EQ(CreateIpForwardEntry2(route(index + 100, "10.30.0.0", 16, "192.168.1.1")).text(),
              "CreateIpForwardEntry2: unexpected non-zero result: 87");
}

// Each case writes a site prefix length and reads it back. For IPv4, 40 exceeds the 32 bits of an
// address and comes back as 0, not 32; for IPv6, 200 comes back as 128. Lengths in range, 24 and
// 64, are unchanged.
TEST(WindowsApi, InterfaceRowsClampTheSitePrefix)
{
    SimRootGuard root;
    const uint32_t index = addInterface("Ethernet");
    struct Case {
        std::uint16_t family;
        std::uint32_t stored, handedOut;
    } cases[] = {{AF_INET_WIN, 40, 0}, {AF_INET_WIN, 24, 24}, {AF_INET6_WIN, 200, 128}, {AF_INET6_WIN, 64, 64}};
    for (const auto& c : cases) {
        MibIpInterfaceRow row{};
        row.Family = c.family;
        row.InterfaceIndex = index;
        // Reading first fills the rest of the row, so the write below changes two fields and does
        // not reset the others. It also supplies the LUID used for the second read.
        ASSERT_FALSE(GetIpInterfaceEntry(row));
        row.SitePrefixLength = c.stored;
        row.Metric = 7;
        ASSERT_FALSE(SetIpInterfaceEntry(row));
        MibIpInterfaceRow back{};
        back.Family = c.family;
        // The index is left at zero, so this read has to find the interface by LUID alone.
        back.InterfaceLuid = row.InterfaceLuid;
        ASSERT_FALSE(GetIpInterfaceEntry(back));
        EXPECT_EQ(back.SitePrefixLength, c.handedOut) << c.family << " " << c.stored;
        // Shows that an out-of-range prefix does not stop the other fields of the same row from
        // being stored.
        EXPECT_EQ(back.Metric, 7u);
    }
    MibIpInterfaceRow gone{};
    gone.Family = AF_INET_WIN;
    gone.InterfaceIndex = index + 100;
    EXPECT_EQ(GetIpInterfaceEntry(gone).text(), "GetIpInterfaceEntry: unexpected non-zero result: 2");
}

// The fault makes a given number of reads report a buffer that is too small. With 1, the retry
// succeeds; with 2, the retry fails as well and the error is returned. The odd wording about a
// file name is the Windows message for a buffer overflow.
TEST(WindowsApi, AdapterListThatGrowsIsReadAgainOnce)
{
    SimRootGuard root;
    addInterface("Ethernet");
    auto plain = GetAdapterAddresses();
    ASSERT_FALSE(plain.err) << plain.err.text();
    // An assertion, because the following lines dereference the first adapter.
    ASSERT_NE(plain.value.first(), nullptr);
    EXPECT_EQ(std::u16string(plain.value.first()->FriendlyName), u"Ethernet");
    EXPECT_EQ(plain.value.first()->FirstUnicastAddress->OnLinkPrefixLength, 24);

    NetState::setFault(kyv::platform::IpHelper::kFaultAdaptersOverflow, 1);
    auto once = GetAdapterAddresses();
    EXPECT_FALSE(once.err) << once.err.text();
    NetState::setFault(kyv::platform::IpHelper::kFaultAdaptersOverflow, 2);
    EXPECT_EQ(GetAdapterAddresses().err.text(), "error retrieving adapter addresses: The file name is too long.");
}

// Follows one interface through its alias, LUID and GUID, then changes its addresses, DNS settings
// and status through the wrappers. The outcome is read from the stored interface, so a wrapper
// that merely returned success would be caught.
TEST(WindowsApi, AddressesDnsAndIdentifiers)
{
    SimRootGuard root;
    const uint32_t index = addInterface("Ethernet");
    const NetInterface before = interfaceAt(index);

    // The interface was added as "Ethernet", so finding it by this spelling shows that alias
    // lookup ignores case.
    auto luid = ConvertAliasToLuid(u"ethernet");
    ASSERT_FALSE(luid.err);
    EXPECT_EQ(luid.value, before.luid);
    EXPECT_EQ(ConvertAliasToLuid(u"Wi-Fi").err.text(), "ConvertAliasToLuid: unexpected non-zero result: 1168");
    auto guid = ConvertInterfaceLuidToGuid(luid.value);
    ASSERT_FALSE(guid.err);
    EXPECT_EQ(ConvertInterfaceGuidToLuid(guid.value).value, before.luid);
    EXPECT_EQ(ConvertInterfaceGuidToLuid(Guid{1, 2, 3, {}}).err.text(),
              "ConvertInterfaceGuidToLuid: unexpected non-zero result: 1168");

    auto address = InitializeUnicastIpAddressEntry();
    ASSERT_FALSE(address.err);
    address.value.InterfaceLuid = luid.value;
    address.value.Address.Ipv4.Family = AF_INET_WIN;
    ::inet_pton(AF_INET, "100.64.0.7", address.value.Address.Ipv4.Addr);
    address.value.OnLinkPrefixLength = 32;
    ASSERT_FALSE(CreateUnicastIpAddressEntry(address.value));
    // Adding the same address again is refused with 5010, the code a repeated route gets.
    EXPECT_EQ(CreateUnicastIpAddressEntry(address.value).text(),
              "CreateUnicastIpAddressEntry: unexpected non-zero result: 5010");

    // The settings record holds bare pointers to these strings, so they are named variables that
    // outlive both calls.
    std::u16string servers = u"10.0.0.53,10.0.0.54";
    std::u16string domain = u"corp.example";
    std::u16string search = u"corp.example,example";
    DnsInterfaceSettings dns{};
    dns.Version = DNS_INTERFACE_SETTINGS_VERSION1;
    dns.Flags = DNS_SETTING_NAMESERVER | DNS_SETTING_DOMAIN | DNS_SETTING_SEARCHLIST;
    dns.NameServer = servers.data();
    dns.Domain = domain.data();
    dns.SearchList = search.data();
    ASSERT_FALSE(SetInterfaceDnsSettings(guid.value, dns));
    dns.Version = 2;
    // The settings are otherwise those just accepted, so the version alone causes the refusal. The
    // text starts with a different name from the wrapper's own, and callers matching on it must
    // expect that.
    EXPECT_EQ(SetInterfaceDnsSettings(guid.value, dns).text(), "setInterfaceDnsSettingsByPtr: unexpected non-zero result: 87");

    const NetInterface after = interfaceAt(index);
    // Two addresses came with the interface and one was added. The refused duplicate left no
    // fourth entry, and the new address is last.
    ASSERT_EQ(after.unicast.size(), 3u);
    EXPECT_EQ(after.unicast[2].address, "100.64.0.7");
    ASSERT_EQ(after.dnsServers.size(), 2u);
    EXPECT_EQ(after.dnsServers[1].address, "10.0.0.54");
    EXPECT_EQ(after.dnsSuffix, "corp.example");
    EXPECT_EQ(kyv::platform::IpHelperRows::searchList(index), "corp.example,example");

    MibIfRow ifRow{};
    ifRow.Index = index;
    // Setting the administrative status to 2 must also bring the operational status down.
    ifRow.AdminStatus = 2;
    ASSERT_FALSE(SetIfEntry(ifRow));
    EXPECT_EQ(interfaceAt(index).operStatus, kyv::platform::IfOperStatusDown);
}

// Covers two ways a filter disappears: its dynamic session ends with the process, or its
// transaction is aborted. In both cases the listing must be empty.
TEST(WindowsApi, DynamicFiltersGoWithTheirProcessAndAbortLeavesNone)
{
    SimRootGuard root;
    {
        HelperProcess owner("WindowsApiHelper.DISABLED_Serve");
        EXPECT_EQ(owner.send("dynamic-filter").rfind("added ", 0), 0u);
        EXPECT_NE(wfpList().find("KYVTramvex DNS"), std::string::npos);
        // Killing the helper gives it no chance to close its engine, so the filter has to vanish
        // because the process is gone.
        owner.kill();
    }
    EXPECT_EQ(wfpList(), "");

    Handle engine = nullptr;
    ASSERT_FALSE(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, engine));
    ASSERT_FALSE(FwpmTransactionBegin0(engine, 0));
    DnsFilter dns;
    std::uint64_t id = 0;
    ASSERT_FALSE(FwpmFilterAdd0(engine, dns.filter, nullptr, id));
    // An id is handed out before commit, so having one does not mean that the filter is in force.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(wfpList(), "") << "invisible before commit";
    ASSERT_FALSE(FwpmTransactionAbort0(engine));
    EXPECT_EQ(wfpList(), "");
    // The abort already ended the transaction, so there is nothing to commit. The comparison stops
    // before the number, leaving the exact code open.
    EXPECT_EQ(FwpmTransactionCommit0(engine).text().rfind("FwpmTransactionCommit0: unexpected non-zero result: ", 0), 0u);
    ASSERT_FALSE(FwpmEngineClose0(engine));
}

TEST(WindowsApi, VersionArchitectureAndProcesses)
{
    SimRootGuard root;
    // Version values are set through the tool before any wrapper reads them; product type 3 is
    // what makes the distribution read "Server".
    runKyvsim({"os", "major=10", "minor=0", "build=26100", "product_type=3", "architecture=arm64"});
    EXPECT_EQ(sys::SystemInformation::OSVersion().value, "10.0.26100");
    EXPECT_EQ(sys::SystemInformation::OSDistro().value, "Server");
    EXPECT_EQ(sys::SystemInformation::CPUArch().value, "arm64");
    auto version = RtlGetVersion();
    // The size of the extended version record: five 32-bit fields (20 bytes), 128 UTF-16 units
    // (256) and 8 bytes of trailing fields.
    EXPECT_EQ(version.value.OSVersionInfoSize, 284u);
    EXPECT_EQ(GetMachineTypeAttributes(IMAGE_FILE_MACHINE_ARM64).value & MachineAttrKernelEnabled, MachineAttrKernelEnabled);

    using kyv::platform::ProcessLauncher;
    // The process id keeps the image name distinct from that of another test run on the same
    // machine, since the lookup goes by name.
    const std::string image = "KyvWinApi" + std::to_string(::getpid()) + ".exe";
    const std::string program = "C:\\Program Files\\KYV Connect\\" + image;
    // The process needs an image file of that name, so a harmless program is copied into the
    // simulated path. Its argument of 30 makes it exit by itself if the test stops early.
    std::filesystem::copy_file("/bin/sleep", kyv::platform::WinPath::toHost(program));
    ProcessLauncher::Options options;
    options.environment = {{"KYV_SIM_ACCOUNT", "LocalSystem"}};
    ProcessLauncher::Started started;
    // The path contains spaces, so it is quoted to keep the program separate from its argument.
    // Zero means it started.
    ASSERT_EQ(ProcessLauncher::start("\"" + program + "\" 30", options, started), 0u);
    EXPECT_EQ(GetProcessPid(image).value, static_cast<std::int64_t>(started.process.id()));
    EXPECT_EQ(GetProcessUser(image).value, "SYSTEM");
    std::string lower = image;
    lower[0] = 'k';
    // The names differ in the first letter's case alone, so process lookup, unlike alias lookup,
    // is case-sensitive. A miss gives -1 along with the error.
    auto wrongCase = GetProcessPid(lower);
    EXPECT_EQ(wrongCase.value, -1);
    EXPECT_EQ(wrongCase.err.text(), "GetProcessPid: findProcess: could not find process within snapshot: There are no more files.");
    EXPECT_EQ(GetProcessUser(lower).err.text().rfind("GetProcessUser: error getting PID: GetProcessPid: ", 0), 0u);
    started.process.terminate(1);
    // Waits for the process to end before the root, declared first and so destroyed last, is
    // cleaned up.
    started.process.wait(5000);
}

TEST(WindowsApi, DeviceTreeEnumeration)
{
    SimRootGuard root;
    using kyv::platform::DeviceTree;
    const std::string netClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
    const std::string nameKey = "{026E516E-B814-414B-83CD-856D6FEF4822}";
    // Of the three devices just this one passes both filters: the second has another enumerator,
    // and the third is marked as not present while DIGCF_PRESENT is asked for.
    uint32_t tunnel = DeviceTree::add({0, netClass, "SWD", "SWD\\WireGuard\\{1}", true});
    DeviceTree::add({0, netClass, "PCI", "PCI\\VEN_8086", true});
    DeviceTree::add({0, netClass, "SWD", "SWD\\WireGuard\\{2}", false});
    ASSERT_TRUE(DeviceTree::setProperty(tunnel, nameKey, 2, DeviceTree::stringProperty("KYVTramvex")));

    // The same class as the text form above. The first three groups are numbers, while the last
    // two are stored byte by byte in the order written.
    Guid classGuid{0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    auto set = SetupDiGetClassDevsW(&classGuid, u"SWD", reinterpret_cast<Handle>(0x1234), DIGCF_PRESENT);
    ASSERT_FALSE(set.err) << set.err.text();
    DeviceInfoData device{};
    ASSERT_FALSE(SetupDiEnumDeviceInfo(set.value, 0, device));
    EXPECT_EQ(device.Size, 32u);
    EXPECT_EQ(device.DevInst, tunnel);
    // The failed call receives the record that is in use, and the property reads below still
    // depend on it, so running off the end must leave it intact.
    EXPECT_EQ(SetupDiEnumDeviceInfo(set.value, 1, device).text(), "SetupDiEnumDeviceInfo: No more data is available.");

    DevPropKey key{{0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}, 2};
    std::uint32_t type = 0, required = 0;
    std::uint8_t small[4];
    EXPECT_EQ(SetupDiGetDevicePropertyW(set.value, device, key, type, small, sizeof small, &required).text(),
              "SetupDiGetDevicePropertyW: The data area passed to a system call is too small.");
    // "KYVTramvex" is 10 characters plus a terminator, 11 UTF-16 units or 22 bytes. The size is
    // reported even though the call failed, which lets the caller allocate and ask again.
    EXPECT_EQ(required, 22u);
    std::vector<std::uint8_t> buffer(required);
    ASSERT_FALSE(SetupDiGetDevicePropertyW(set.value, device, key, type, buffer.data(), required, &required));
    EXPECT_EQ(type, DeviceTree::kTypeString);
    // No length is passed, so this relies on the terminator being part of the stored property.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), u"KYVTramvex");
    // The property id is part of the key, so the same GUID with id 3 finds nothing.
    key.Pid = 3;
    EXPECT_EQ(SetupDiGetDevicePropertyW(set.value, device, key, type, buffer.data(), required, &required).text(),
              "SetupDiGetDevicePropertyW: Element not found.");
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set.value));
    EXPECT_EQ(SetupDiDestroyDeviceInfoList(set.value).text(), "SetupDiDestroyDeviceInfoList: The handle is invalid.");

    auto noClass = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(noClass.err.text(), "SetupDiGetClassDevsW: The parameter is incorrect.");
}

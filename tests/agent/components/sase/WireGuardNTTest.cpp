/*
 * Exercises the binding to wireguard.dll below the engine: creating and closing adapters, passing
 * configurations as one packed buffer, and turning library failures into named errors. The
 * simulated driver's faults are armed just before the call they should hit, and recorded waits
 * show how long the binding was patient. Helper tests check the record layout, address conversion
 * and log callback without an adapter. The last test looks at the exported names of the installed
 * library.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "SaseFixture.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "agent/components/sase/WireGuardNT.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "platform/devices/DeviceTree.h"
#include "platform/host/HostState.h"
#include "platform/net/NetState.h"
#include "platform/sim/dll/SystemLibraryFaults.h"
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"

using namespace kyv::agent;
using namespace kyv::agent::sase;
using kyv::platform::WireGuardFaults;

namespace {

class WireGuardNTTest : public SaseFixture {
protected:
    // The sleeper is installed first because SetupAdapter may already wait for a LUID. The caller
    // closes the returned adapter through the binding.
    WinAdapter setup()
    {
        wg.setSleeper(recorder());
        auto adapter = wg.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
        EXPECT_FALSE(adapter.err) << adapter.err.text();
        return adapter.value;
    }

    WireGuardNT wg;
};

WGMPeer peerWith(const std::vector<std::string>& networks)
{
    WGMPeer peer;
    peer.peer.Flags = PeerHasPublicKey | PeerHasEndpoint;
    std::memset(peer.peer.PublicKey, 0xAB, sizeof peer.peer.PublicKey);
    peer.peer.Endpoint.Ipv4.Family = 2;
    // The port is stored in network byte order, so readers turn it back with ntohs.
    peer.peer.Endpoint.Ipv4.Port = htons(51820);
    peer.peer.Endpoint.Ipv4.Addr[0] = 198;
    peer.peer.Endpoint.Ipv4.Addr[1] = 18;
    peer.peer.Endpoint.Ipv4.Addr[3] = 1;
    for (const auto& text : networks) peer.AllowedIPs.push_back(*IPNet::parseCIDR(text));
    return peer;
}

// PeerCount is fixed at 1, to go with a single peer in the SetConfiguration call.
WireGuardInterface interfaceRecord()
{
    WireGuardInterface interface;
    interface.Flags = InterfaceHasPrivateKey | InterfaceHasListenPort | InterfaceReplacePeers;
    std::memset(interface.PrivateKey, 0x11, sizeof interface.PrivateKey);
    interface.PeerCount = 1;
    return interface;
}

} // namespace

TEST_F(WireGuardNTTest, HandsTheLibraryOneBufferAndReadsItBack)
{
    WinAdapter adapter = setup();
    EXPECT_NE(adapter.Handle, 0u);
    EXPECT_NE(adapter.LUID, 0u);
    EXPECT_NE(adapter.InterfaceIndex, 0u);
    EXPECT_EQ(adapter.DeviceType, "WireGuardNT");
    EXPECT_TRUE(waits.empty());

    WireGuardInterface interface = interfaceRecord();
    ASSERT_FALSE(wg.SetConfiguration(&adapter, &interface, {peerWith({"10.0.0.0/8", "192.168.1.0/24", "fd00::/64"})}));
    // One interface record of 80 bytes, one peer of 136 and three allowed IPs of 24 each make 80 +
    // 136 + 72 = 288.
    EXPECT_EQ(WireGuardFaults::configSizes(), (std::vector<uint32_t>{288}));

    // A configuration that grew after the size was asked is read again at the size reported.
    WireGuardFaults::set("stale-size", 1);
    auto read = wg.GetConfiguration(&adapter);
    ASSERT_FALSE(read.err) << read.err.text();
    EXPECT_EQ(read.value.interface.Flags, interface.Flags);
    EXPECT_EQ(read.value.interface.PrivateKey[31], 0x11);
    ASSERT_EQ(read.value.peers.size(), 1u);
    const WGMPeer& peer = read.value.peers[0];
    // The peer went in with two flags; PeerReplaceAllowedIPs was added on the way, so the given
    // networks replace the peer's earlier ones instead of joining them.
    EXPECT_EQ(peer.peer.Flags, PeerHasPublicKey | PeerHasEndpoint | PeerReplaceAllowedIPs);
    EXPECT_EQ(peer.peer.PublicKey[0], 0xAB);
    EXPECT_EQ(ntohs(peer.peer.Endpoint.Ipv4.Port), 51820);
    ASSERT_EQ(peer.AllowedIPs.size(), 3u);
    // Allowed IPs come back in the order given, with IPv4 and IPv6 mixed in one list.
    EXPECT_EQ(peer.AllowedIPs[0].text(), "10.0.0.0/8");
    EXPECT_EQ(peer.AllowedIPs[1].text(), "192.168.1.0/24");
    EXPECT_EQ(peer.AllowedIPs[2].text(), "fd00::/64");

    ASSERT_FALSE(wg.CloseAdapter(&adapter));
    // Clearing the handle is what lets the second close below succeed without reaching the
    // library.
    EXPECT_EQ(adapter.Handle, 0u);
    EXPECT_TRUE(WireGuardFaults::adapters().empty());
    // A closed adapter is closed once.
    EXPECT_FALSE(wg.CloseAdapter(&adapter));
}

TEST_F(WireGuardNTTest, SetupFailuresLeaveNoAdapter)
{
    wg.setSleeper(recorder());
    // Five zero answers use up the patience: five waits of 200 ms, one second in all, and then the
    // setup fails. The adapter already created has to be closed again, or its name and GUID would
    // stay taken.
    WireGuardFaults::set("luid-zero", 5);
    auto held = wg.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
    ASSERT_TRUE(held.err);
    EXPECT_EQ(held.err.text(), "SetupAdapter: failed to get adapter LUID");
    EXPECT_EQ(waits, (std::vector<long>{200, 200, 200, 200, 200}));
    EXPECT_TRUE(WireGuardFaults::adapters().empty());
    EXPECT_TRUE(kyv::platform::DeviceTree::devices("", "", false).empty());

    // The name and GUID are free again; a LUID that comes late is waited for.
    WireGuardFaults::set("luid-zero", 2);
    waits.clear();
    auto late = wg.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
    ASSERT_FALSE(late.err) << late.err.text();
    // With two zero answers the LUID arrives after the second wait and setup succeeds.
    EXPECT_EQ(waits.size(), 2u);
    ASSERT_FALSE(wg.CloseAdapter(&late.value));

    // 5 is the Windows code for access denied. It stays in the error chain as an Errno, so callers
    // can test the number rather than the text.
    WireGuardFaults::set("create", 5);
    auto refused = wg.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
    EXPECT_EQ(refused.err.text(), "failed to SetupAdapter: Access is denied.");
    ASSERT_NE(refused.err.find<windowsapi::Errno>(), nullptr);
    EXPECT_EQ(refused.err.find<windowsapi::Errno>()->code, 5u);
}

TEST_F(WireGuardNTTest, ReportsLibraryFailuresByOperation)
{
    WinAdapter adapter = setup();
    WireGuardInterface interface = interfaceRecord();
    // 87 is the Windows code for an invalid parameter.
    WireGuardFaults::set("set-config", 87);
    EXPECT_EQ(wg.SetConfiguration(&adapter, &interface, {peerWith({"10.0.0.0/8"})}).text(),
              "failed to SetConfiguration: The parameter is incorrect.");
    // The key bytes are still in the record, but the flag alone decides whether a private key
    // counts as given.
    interface.Flags = InterfaceHasListenPort;
    EXPECT_EQ(wg.SetConfiguration(&adapter, &interface, {}).text(), "SetConfiguration: private key is required");
    EXPECT_EQ(wg.SetConfiguration(&adapter, nullptr, {}).text(), "SetConfiguration: config cannot be nil");
    EXPECT_EQ(wg.SetConfiguration(nullptr, &interface, {}).text(),
              "SetConfiguration: invalid adapter handle: validateAdapterHandle: invalid adapter: adapter is nil");

    ASSERT_FALSE(wg.SetAdapterState(&adapter, AdapterStateUp));
    EXPECT_TRUE(adapter.IsUp().value);
    ASSERT_FALSE(wg.SetAdapterState(&adapter, AdapterStateDown));
    EXPECT_FALSE(adapter.IsUp().value);

    // The copy keeps the old handle value when closing clears the original. A nonzero handle
    // proves nothing by itself, so validation asks the library for the adapter's state and finds
    // the handle dead.
    WinAdapter stale = adapter;
    ASSERT_FALSE(wg.CloseAdapter(&adapter));
    EXPECT_EQ(wg.GetConfiguration(&stale).err.text(),
              "GetConfiguration: invalid adapter handle: validateAdapterHandle: adapter handle validation failed: "
              "failed to GetAdapterState: The handle is invalid.");
    // A default adapter has handle 0 and is refused with a different message from a stale one.
    WinAdapter closed;
    EXPECT_EQ(wg.validateAdapterHandle(&closed).text(), "validateAdapterHandle: invalid adapter handle: handle is 0");

    EXPECT_EQ(wireguardErr("X", 1, 5).text(), "");
    // A zero return value with no error code is still a failure and gets a text of its own.
    EXPECT_EQ(wireguardErr("X", 0, 0).text(), "failed to X: unknown error");
}

TEST_F(WireGuardNTTest, NamesAMissingLibraryOrProcedure)
{
    // Removed before the first use of the library. Setup and close still work, because a missing
    // procedure fails just the call that needs it.
    kyv::platform::SystemLibraryFaults::remove("wireguard.dll", "WireGuardSetAdapterLogging");
    WinAdapter adapter = setup();
    EXPECT_EQ(wg.SetAdapterLogging(&adapter, WireguardAdapterLogOn).text(),
              "SetAdapterLogging: Failed to find WireGuardSetAdapterLogging procedure in C:/Program Files/KYV Connect/wireguard.dll: "
              "The specified procedure could not be found.");
    ASSERT_FALSE(wg.CloseAdapter(&adapter));
    kyv::platform::SystemLibraryFaults::clear();

    std::filesystem::remove(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\wireguard.dll"));
    // The fixture's binding has already loaded the library, so a new one is needed to meet the
    // missing file.
    WireGuardNT missing;
    auto none = missing.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
    EXPECT_EQ(none.err.text(), "SetupAdapter: Failed to load C:/Program Files/KYV Connect/wireguard.dll: "
                               "The specified module could not be found.");
}

TEST_F(WireGuardNTTest, BindsOnceWhenTwoTasksStartTogether)
{
    WinAdapter adapter = setup();
    // A new binding has loaded nothing yet, so both threads race for the first load. The adapter
    // comes from the other binding, which shows that a handle is not tied to the object that made
    // it.
    WireGuardNT fresh;
    Result<AdapterState> states[2];
    // Each thread writes its own slot, and the slots are read only after both joins, so the test
    // itself adds no race.
    std::thread a([&] { states[0] = fresh.GetAdapterState(&adapter); });
    std::thread b([&] { states[1] = fresh.GetAdapterState(&adapter); });
    a.join();
    b.join();
    EXPECT_FALSE(states[0].err) << states[0].err.text();
    EXPECT_FALSE(states[1].err) << states[1].err.text();
    ASSERT_FALSE(wg.CloseAdapter(&adapter));
}

TEST(WireGuardNTHelpers, ConvertNetworksAndRecords)
{
    IPNet mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 0}, IPNet::CIDRMask(24, 32)};
    AllowedIP v4 = IPNetToAllowedIP(mapped);
    EXPECT_EQ(v4.AddressFamily, 2);
    EXPECT_EQ(v4.Address[0], 10);
    EXPECT_EQ(v4.Address[2], 2);
    EXPECT_EQ(v4.Cidr, 24);
    IPNet gappy{{10, 0, 0, 0}, {255, 0, 255, 0}};
    EXPECT_EQ(IPNetToAllowedIP(gappy).Cidr, 0);
    // 23 is the IPv6 family number on Windows; Linux uses 10, so the host's own constant would be
    // wrong here.
    EXPECT_EQ(IPNetToAllowedIP(*IPNet::parseCIDR("fd00::/48")).AddressFamily, 23);

    // A record that would end past the reported size is refused.
    std::vector<uint8_t> buffer(80 + 136 + 24, 0);
    buffer[72] = 1;
    // The peer now claims two allowed IPs, which would need 80 + 136 + 48 = 264 bytes, 24 more
    // than there are.
    buffer[80 + 128] = 2;
    EXPECT_TRUE(extractPeersAndAllowedIPs(buffer.data(), buffer.size()).err);
    buffer[80 + 128] = 1;
    // Offsets 16 and 18 in the allowed IP are its family and prefix length.
    buffer[80 + 136 + 16] = 2;
    buffer[80 + 136 + 18] = 40; // longer than IPv4 allows: no mask
    auto peers = extractPeersAndAllowedIPs(buffer.data(), buffer.size());
    ASSERT_FALSE(peers.err) << peers.err.text();
    ASSERT_EQ(peers.value.size(), 1u);
    // The impossible length of 40 does not fail the read: the entry is kept with an empty mask.
    EXPECT_TRUE(peers.value[0].AllowedIPs[0].Mask.empty());
    // The buffer still holds good data, but the size passed decides, and 0 has no room even for
    // the interface.
    EXPECT_TRUE(extractPeersAndAllowedIPs(buffer.data(), 0).err);
}

TEST(WireGuardNTHelpers, LogsTheLibrarysLines)
{
    AgentLogCapture log;
    struct Case {
        std::uintptr_t level;
        const char* level_text;
    };
    for (const auto& c : {Case{0, "level=INFO"}, Case{1, "level=WARN"}, Case{2, "level=ERROR"}}) {
        // The text ends in the level's digit. It is UTF-16, as the library passes it, and must
        // stay alive through the call because only its address is handed over.
        std::u16string line = u"line " + std::u16string(1, static_cast<char16_t>(u'0' + c.level));
        EXPECT_EQ(wireguardLoggingCB(c.level, 0, reinterpret_cast<std::uintptr_t>(line.c_str())), 0u);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("wireguard log"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.level_text), std::string::npos) << lines.back();
    }
    std::u16string odd = u"odd line";
    wireguardLoggingCB(3, 0, reinterpret_cast<std::uintptr_t>(odd.c_str()));
    // An unknown level writes two lines: first a notice with the number, then the text itself as a
    // warning, so no message is lost.
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("wireguard log: unknown level"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("level=3"), std::string::npos);
    EXPECT_NE(lines.back().find("level=WARN"), std::string::npos);
    EXPECT_NE(lines.back().find("odd line"), std::string::npos);
    // A null text pointer is logged as such and not followed.
    wireguardLoggingCB(0, 0, 0);
    EXPECT_EQ(log.count("wireguard log: received nil log line pointer"), 1);
}

TEST_F(WireGuardNTTest, InstalledLibraryExportsTheTwelveProcedures)
{
    // Starts at -1 so that a status never filled in cannot pass for success.
    int status = -1;
    runKyvsim({"install", SimRootGuard::binary("kyvsim").parent_path().string()}, &status);
    ASSERT_EQ(status, 0);
    auto installed = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\wireguard.dll");
    // Lists the dynamic symbols that the library defines. The search below includes the type
    // letter T, for exported code, and the line end, so a longer name with the same beginning does
    // not count.
    const std::string out = shellOutput("nm -D --defined-only '" + installed.string() + "'", &status);
    ASSERT_EQ(status, 0);
    for (const char* name : {"WireGuardCreateAdapter", "WireGuardOpenAdapter", "WireGuardCloseAdapter", "WireGuardGetAdapterLUID",
                             "WireGuardGetRunningDriverVersion", "WireGuardDeleteDriver", "WireGuardSetLogger",
                             "WireGuardSetAdapterLogging", "WireGuardGetAdapterState", "WireGuardSetAdapterState",
                             "WireGuardGetConfiguration", "WireGuardSetConfiguration"})
        EXPECT_NE(out.find(std::string(" T ") + name + "\n"), std::string::npos) << name << "\n"
                                                                                 << out;
}

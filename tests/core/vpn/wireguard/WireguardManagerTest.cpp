// The in-process WireGuard manager: its parser, and the bring-up over the
// WireGuard-NT stand-in the product folder holds.
#include "WireguardFixture.h"

#include "core/vpn/WireguardManagerWindows.h"
#include "platform/host/WinPath.h"
#include "platform/wireguard/WireGuardLibrary.h"

using namespace wgtest;

namespace {

// Pastes its arguments in unchecked between fixed keys, DNS and keepalive, which is how a case
// gets a prefix of 33 or an endpoint without a port. A refused text so differs from the usual one
// only in the value its row is about.
std::string configText(const std::string& allowed, const std::string& endpoint = "203.0.113.5:51820",
                       const std::string& address = "100.64.0.2")
{
    return "[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = " + address + "\nDNS = 100.64.0.1\n[Peer]\nPublicKey = " + kPeerKey + "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint + "\nPersistentKeepalive = 25\n";
}

} // namespace

// Each row gives one configuration to a manager of its own and reads the getters back, refused or
// not. A refusal does not always leave them empty: a bad network, address or key does, while a
// missing endpoint port or an empty allowed list still shows the other values read.
TEST(WireguardManagerConfig, TheConfigurationTextIsReadAndUnusableValuesRefused)
{
    const std::string otherKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    const struct {
        const char* name;
        // The configuration text, then an endpoint IP and a public key that are used in place of
        // the text's when not empty.
        WireguardConfig record;
        bool ok;
        std::vector<std::string> allowed;
        std::string address;
        std::string endpoint;
        // With a forced endpoint and no port in the text, setConfig succeeds with port 0. A caller
        // cannot take success as proof of a port; connectWireguard gets one as its own argument.
        int port;
        std::string publicKey;
        std::vector<std::string> lines;
    } cases[] = {
        {"the usual text", {configText("10.0.0.0/8,172.16.0.0/12"), "", ""}, true, {"10.0.0.0/8", "172.16.0.0/12"}, "100.64.0.2", "203.0.113.5", 51820, kPeerKey, {}},
        // As wg and wg-quick write the list.
        {"blank after a comma", {configText("10.0.0.0/8, 172.16.0.0/12,\t192.0.0.0/10 ,"), "", ""}, true, {"10.0.0.0/8", "172.16.0.0/12", "192.0.0.0/10"}, "100.64.0.2", "203.0.113.5", 51820, kPeerKey, {}},
        {"network address not IPv4", {configText("10.0.0.0/8, 10.x.0.0/16"), "", ""}, false, {}, "", "", 51820, "", {"allowed network whose address is not an IPv4 address: 10.x.0.0/16"}},
        {"endpoint without a port", {configText("10.0.0.0/8", "203.0.113.5"), "", ""}, false, {"10.0.0.0/8"}, "100.64.0.2", "", 0, kPeerKey, {"Wireguard config parsing, only got one split for ip:address from 203.0.113.5"}},
        {"forced endpoint and key", {configText("10.0.0.0/8", "203.0.113.5"), "198.18.40.2", otherKey}, true, {"10.0.0.0/8"}, "100.64.0.2", "198.18.40.2", 0, otherKey, {"Wireguard config parsing, forcing endpoint IP to 198.18.40.2", "Wireguard config parsing, forcing public key to " + otherKey}},
        {"address with a prefix", {configText("10.0.0.0/8", "203.0.113.5:51820", "100.64.0.2/32"), "", ""}, true, {"10.0.0.0/8"}, "100.64.0.2", "203.0.113.5", 51820, kPeerKey, {}},
        {"address not IPv4", {configText("10.0.0.0/8", "203.0.113.5:51820", "fd00::2"), "", ""}, false, {}, "", "", 51820, "", {"Wireguard config parsing, the address is not an IPv4 address: fd00::2"}},
        {"network without a prefix", {configText("10.0.0.0"), "", ""}, false, {}, "", "", 51820, "", {"allowed network without a prefix length of 0 to 32: 10.0.0.0"}},
        {"prefix not a number", {configText("10.0.0.0/x8"), "", ""}, false, {}, "", "", 51820, "", {}},
        {"prefix above 32", {configText("10.0.0.0/33"), "", ""}, false, {}, "", "", 51820, "", {}},
        {"short key", {configText("10.0.0.0/8"), "", "c2hvcnQ="}, false, {}, "", "", 51820, "", {"the forced public key is not Base64 of 32 bytes"}},
        {"no allowed network", {configText(""), "", ""}, false, {}, "100.64.0.2", "203.0.113.5", 51820, kPeerKey, {}},
    };
    for (const auto& c : cases) {
        WireguardManagerWindows manager;
        ConsoleLogCapture log;
        EXPECT_EQ(manager.setConfig(c.record), c.ok) << c.name;
        EXPECT_EQ(manager.getAllowedIPs(), c.allowed) << c.name;
        EXPECT_EQ(manager.getAddress(), c.address) << c.name;
        EXPECT_EQ(manager.getEndpointIp(), c.endpoint) << c.name;
        EXPECT_EQ(manager.getPort(), c.port) << c.name;
        EXPECT_EQ(manager.getPublicKey(), c.publicKey) << c.name;
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
        EXPECT_FALSE(log.contains(kPrivateKey)) << c.name;
    }
}

// Without blanks around the equals sign the line does not split into name and value. The message
// gives the name alone; quoting the unsplit line, as the endpoint message quotes its value, would
// put the key in the log.
TEST(WireguardManagerConfig, APrivateKeyLineWithoutItsSeparatorStaysOutOfTheLog)
{
    WireguardManagerWindows manager;
    ConsoleLogCapture log;
    const std::string text = "[Interface]\nPrivateKey=" + kPrivateKey + "\nAddress = 100.64.0.2\n";
    EXPECT_FALSE(manager.setConfig({text, "", ""}));
    EXPECT_TRUE(log.contains("Wireguard config parsing, only got one split for PrivateKey"));
    EXPECT_FALSE(log.contains(kPrivateKey));
}

// Both ends of the range, 0 and 65535, are accepted. A refused port leaves the last accepted one
// in place: after 65536 and -1 getPort still gives 65535, the last value of the first loop.
TEST(WireguardManagerConfig, PortsOutsideTheUdpRangeAreRefused)
{
    WireguardManagerWindows manager;
    for (int port : {0, 51820, 65535})
        EXPECT_TRUE(manager.setPort(port)) << port;
    for (int port : {65536, -1})
        EXPECT_FALSE(manager.setPort(port)) << port;
    EXPECT_EQ(manager.getPort(), 65535);
}

// Drives the shared WireguardManager instance against the simulated machine. The instance outlives
// each test while the root does not, so TearDown closes the adapter and cleans up while the root
// member still exists; otherwise the next test would start with this one's state.
class WireguardManagerDevice : public WireguardTest {
protected:
    void SetUp() override
    {
        WireguardTest::SetUp();
        int status = -1;
        runKyvsim({"install", SimRootGuard::binary("kyvsim").parent_path().string()}, &status);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override
    {
        WireguardManager::instance()->close();
        WireguardManager::instance()->cleanup();
    }
};

// Checks the bring-up through the simulator's own listings as well as the manager's answers. The
// port passed to connectWireguard, 443, wins over the 51820 in the text, as the statistics show.
TEST_F(WireguardManagerDevice, TheAdapterComesUpWithItsAddressRoutesAndPeer)
{
    WireguardManager* manager = WireguardManager::instance();
    ConsoleLogCapture log;
    ASSERT_TRUE(manager->initialize());
    // The allowed networks as wg writes them.
    ASSERT_TRUE(manager->connectWireguard(443, {configText("10.0.0.0/8, 172.16.0.0/12"), "", ""}, "192.168.1.20"));

    const std::string adapters = kyvsimOut({"adapter", "list"});
    EXPECT_NE(adapters.find("\"KYVTramvex\" \"KYVTramvex Tunnel\" {D28F4DEE-2CA6-4E75-85F9-D9EF88882C67} type=53"),
              std::string::npos)
        << adapters;
    EXPECT_NE(adapters.find("mtu=1416 metric=0"), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("address 100.64.0.2/10"), std::string::npos) << adapters;
    const std::string routes = kyvsimOut({"route", "list"});
    for (const char* destination : {"10.0.0.0 255.0.0.0 0.0.0.0", "172.16.0.0 255.240.0.0 0.0.0.0"})
        EXPECT_NE(routes.find(destination), std::string::npos) << destination << "\n"
                                                               << routes;

    // The counters start at 1 so that the zeros expected below must have been written by the call.
    uint64_t received = 1;
    uint64_t sent = 1;
    uint64_t handshake = 1;
    std::string ip;
    std::string port;
    ASSERT_TRUE(manager->getConnectionStats(received, sent, ip, port, handshake));
    EXPECT_EQ(ip, "203.0.113.5");
    EXPECT_EQ(port, "443");
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(sent, 0u);
    // Never shook hands: 0, not a time before 1970.
    EXPECT_EQ(handshake, 0u);

    // A second bring-up reuses the open adapter; what it has is accepted.
    ASSERT_TRUE(manager->connectWireguard(443, {configText("10.0.0.0/8,172.16.0.0/12"), "", ""}, "192.168.1.20"));
    // Closing takes the adapter from the system and from the manager, so the statistics call that
    // follows must fail instead of using an old handle.
    ASSERT_TRUE(manager->close());
    EXPECT_EQ(kyvsimOut({"adapter", "list"}).find("KYVTramvex"), std::string::npos);
    EXPECT_FALSE(manager->getConnectionStats(received, sent, ip, port, handshake));
    EXPECT_TRUE(log.contains("connectWireguard: Successfully set wireguard configuration and adapter up"));
    EXPECT_TRUE(log.contains("cleanupOrphanedAdapters: No adapters found"));
    EXPECT_TRUE(log.contains("getConnectionStats: adapter is NULL"));
    EXPECT_FALSE(log.contains(kPrivateKey));
}

// The rows break the bring-up at different steps: parsing, port, endpoint, creation, configuration
// and routes. Whatever the step, the connect must return false, log that step and leave no adapter
// behind.
TEST_F(WireguardManagerDevice, FailedBringUpsCloseTheAdapterAndSayWhere)
{
    const struct {
        const char* name;
        int port;
        std::string config;
        std::vector<std::string> setup;
        std::string line;
    } cases[] = {
        {"network address not IPv4", 51820, configText("10.0.0.0/8, 172.16.0.300/24"), {}, "connectWireguard: Failed to setconfig"},
        {"port above the range", 65536, configText("10.0.0.0/8"), {}, "connectWireguard: Failed to setport "},
        {"no endpoint", 51820, configText("10.0.0.0/8", "203.0.113.5"), {}, "connectWireguard: Failed to setconfig"},
        // A name would become the endpoint 0.0.0.0.
        {"endpoint a name", 51820, configText("10.0.0.0/8", "gw.example:51820"), {}, "connectWireguard: the endpoint is not an IPv4 address: gw.example"},
        {"configuration refused", 51820, configText("10.0.0.0/8"), {"wireguard", "fault", "set-config", "87"}, "connectWireguard: Failed to set wireguard configuration 87"},
        // The step that failed, and its error, not a word of the adapter's LUID.
        {"route refused", 51820, configText("10.0.0.0/8"), {"route", "fault", "route-bad-arguments"}, "Failed to set default route error:160"},
        {"creation refused", 51820, configText("10.0.0.0/8"), {"wireguard", "fault", "create", "5"}, "createAdapter: Failed to createAdapter error:5"},
    };
    for (const auto& c : cases) {
        if (!c.setup.empty()) {
            ASSERT_EQ(kyvsim(c.setup), 0) << c.name;
        }
        WireguardManager* manager = WireguardManager::instance();
        ConsoleLogCapture log;
        ASSERT_TRUE(manager->initialize()) << c.name;
        EXPECT_FALSE(manager->connectWireguard(c.port, {c.config, "", ""}, "192.168.1.20")) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << ": " << c.line;
        EXPECT_FALSE(log.contains("adapter luid")) << c.name;
        // Nothing in this loop calls close or cleanup, so this line and the empty adapter list
        // must come from the manager itself.
        EXPECT_TRUE(log.contains("Cleanup wireguard manager for windows")) << c.name;
        EXPECT_EQ(kyvsimOut({"wireguard", "list"}), "") << c.name;
        // An expected error belongs to its own row's fault: the 87 of set-config must not stand in
        // the way of the 160 that the route row expects next.
        ASSERT_EQ(kyvsim({"wireguard", "clear"}), 0) << c.name;
    }
}

TEST_F(WireguardManagerDevice, AnOrphanedAdapterIsRemovedAndAnotherNameKept)
{
    // A run that never closed its adapter, and an adapter of another name.
    using kyv::platform::WireGuardLibrary;
    // The GUID that the bring-up test finds in the adapter listing, so the adapter made with it
    // passes for the product's own.
    const WireGuardLibrary::Guid productGuid = {0xD28F4DEE, 0x2CA6, 0x4E75, {0x85, 0xF9, 0xD9, 0xEF, 0x88, 0x88, 0x2C, 0x67}};
    const WireGuardLibrary::Guid otherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    ASSERT_NE(WireGuardLibrary::createAdapter(u"KYVTramvex", u"KYVTramvex", &productGuid), nullptr);
    // This name begins with the product's name, so a cleanup that compared only the beginning
    // would delete this adapter too.
    ASSERT_NE(WireGuardLibrary::createAdapter(u"KYVTramvex2", u"KYVTramvex", &otherGuid), nullptr);

    WireguardManager* manager = WireguardManager::instance();
    ConsoleLogCapture log;
    ASSERT_TRUE(manager->initialize());
    ASSERT_TRUE(manager->connectWireguard(51820, {configText("10.0.0.0/8"), "", ""}, "192.168.1.20"));
    const std::string listed = kyvsimOut({"wireguard", "list"});
    EXPECT_NE(listed.find("KYVTramvex2"), std::string::npos) << listed;
    const std::string devices = kyvsimOut({"device", "list"});
    size_t named = 0;
    // Three adapters are created in this test, the two above and the manager's, and one is
    // removed, which leaves two entries to count.
    for (size_t at = devices.find("\tSWD\\Wireguard\\{"); at != std::string::npos;
         at = devices.find("\tSWD\\Wireguard\\{", at + 1))
        ++named;
    // The new adapter's device and KYVTramvex2's; the orphan's is gone.
    EXPECT_EQ(named, 2u) << devices;
    EXPECT_TRUE(log.contains("cleanupOrphanedAdapters: Removed adapter"));
    EXPECT_FALSE(log.contains("cleanupOrphanedAdapters: Failed to remove adapter"));
}

TEST_F(WireguardManagerDevice, WithoutTheLibraryFileNothingIsLoaded)
{
    // The constant is a Windows path and has to be translated to the file's place on the host.
    // TearDown still calls close and cleanup after this test, so both must cope with a manager
    // that loaded nothing.
    std::filesystem::remove(kyv::platform::WinPath::toHost(WireguardManagerWindows::kLibraryPath));
    ConsoleLogCapture log;
    EXPECT_FALSE(WireguardManager::instance()->initialize());
    EXPECT_TRUE(log.contains("initialize: Not trying wireguard because wireguard dll is missing"));
}

// Calls the logging callback directly, with no adapter or library. Levels 0, 1 and 2 have names; 7
// is outside them and must still be logged, as OTHER.
TEST(WireguardManagerLog, TheLibrarysLinesAreLoggedWithTheirLevel)
{
    ConsoleLogCapture log;
    WireguardManagerWindows::wireguardDllLogger(0, 0, u"Adapter created");
    WireguardManagerWindows::wireguardDllLogger(1, 0, u"handshake slow");
    WireguardManagerWindows::wireguardDllLogger(2, 0, u"\u00e9chec");
    WireguardManagerWindows::wireguardDllLogger(7, 0, u"odd");
    EXPECT_TRUE(log.contains("wireguardDLL: INFO: Adapter created"));
    EXPECT_TRUE(log.contains("wireguardDLL: WARN: handshake slow"));
    // The UTF-16 character U+00E9 reaches the log as the UTF-8 bytes C3 A9. The literal is split
    // because a hex escape takes in every hex digit after it, and the c of chec is one.
    EXPECT_TRUE(log.contains("wireguardDLL: ERROR: \xc3\xa9"
                             "chec"));
    EXPECT_TRUE(log.contains("wireguardDLL: OTHER: odd"));
}

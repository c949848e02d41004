/*
 * Creates, configures, inspects and removes the tunnel adapter through m_wg and the Windows IP
 * helper and setup APIs. constructAdapter sets m_adapter, and later steps pass a pointer to it, or
 * nullptr when it is empty, so it has to run first. configureAdapter then turns m_config into one
 * interface with one peer, sets the address through configureInterfaceAddress and reads the result
 * back for the log. shutdownAdapter closes the adapter and lets the device tree, searched by
 * isAdapterStillPresent, decide whether it has really gone. Windows error codes travel inside the
 * wrapped errors, where codeOf picks them out.
 */
#include "agent/components/sase/WireGuardManagement.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/components/sase/UtilsWindows.h"
#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/kelbrin/windowsapi/Setupapi.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::sase {
namespace {

using windowsapi::Errno;

constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kNotFound = 1168;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint64_t kUnixEpochSeconds = 11644473600ull;
// Room for a 19-character name and its terminator, the usual case.
constexpr std::uint32_t kNameBufferBytes = 40;

constexpr windowsapi::Guid GUID_DEVCLASS_NET{0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr windowsapi::DevPropKey devPkeyWireGuardName{
    {0x65726957, 0x7547, 0x7261, {0x64, 0x4E, 0x61, 0x6D, 0x65, 0x4B, 0x65, 0x79}}, 3};

// Shows only the first four bytes: a key starting 0a 1b 2c 3d gives "0a1b2c3d...". The buffer
// holds 64 digits plus the terminator, and each snprintf overwrites the terminator of the one
// before.
std::string shortKey(const std::uint8_t* key)
{
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    return std::string(hex, 8) + "...";
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

std::string peersLogForm(const std::vector<WGMPeer>& peers)
{
    std::vector<std::string> forms;
    for (const auto& peer : peers) forms.push_back(peerLogForm(peer));
    return "[" + joined(forms) + "]";
}

// Returns 0 when the error carries no Windows code, which matches none of the codes tested here.
// shutdownAdapter passes an error that setAdapterAdminStatusDown has wrapped, so the lookup must
// reach through the wrapping.
std::uint32_t codeOf(const Error& err)
{
    const Errno* code = err.find<Errno>();
    return code ? code->code : 0;
}

} // namespace

std::string interfaceLogForm(const WireGuardInterface& interface)
{
    std::vector<std::string> flags;
    if (interface.Flags & InterfaceHasPublicKey) flags.push_back("HasPublicKey");
    if (interface.Flags & InterfaceHasPrivateKey) flags.push_back("HasPrivateKey");
    if (interface.Flags & InterfaceHasListenPort) flags.push_back("HasListenPort");
    if (interface.Flags & InterfaceReplacePeers) flags.push_back("ReplacePeers");
    return "{Flags: [" + joined(flags) + "], ListenPort: " + std::to_string(interface.ListenPort) +
        ", PublicKey: " + shortKey(interface.PublicKey) + ", PeerCount: " + std::to_string(interface.PeerCount) + "}";
}

std::string peerLogForm(const WGMPeer& entry)
{
    const Peer& peer = entry.peer;
    std::vector<std::string> flags;
    if (peer.Flags & PeerHasPublicKey) flags.push_back("HasPublicKey");
    if (peer.Flags & PeerHasPresharedKey) flags.push_back("HasPresharedKey");
    if (peer.Flags & PeerHasPersistentKeepalive) flags.push_back("HasPersistentKeepalive");
    if (peer.Flags & PeerHasEndpoint) flags.push_back("HasEndpoint");
    if (peer.Flags & PeerReplaceAllowedIPs) flags.push_back("ReplaceAllowedIPs");
    if (peer.Flags & PeerRemove) flags.push_back("Remove");
    if (peer.Flags & PeerUpdateOnly) flags.push_back("UpdateOnly");
    std::string endpoint = "none";
    if (peer.Flags & PeerHasEndpoint) {
        std::uint16_t family = peer.Endpoint.Family;
        // The port sits at the same offset in the IPv4 and IPv6 socket address layouts, so reading
        // it through Ipv4 works for both. It is stored in network byte order, hence ntohs.
        endpoint = std::string(family == windowsapi::AF_INET_WIN ? "IPv4" : family == windowsapi::AF_INET6_WIN ? "IPv6"
                                                                                                               : "unknown") +
            ":" + std::to_string(ntohs(peer.Endpoint.Ipv4.Port));
    }
    std::vector<std::string> networks;
    for (const auto& network : entry.AllowedIPs) networks.push_back(network.text());
    return "{Flags: [" + joined(flags) + "], PublicKey: " + shortKey(peer.PublicKey) + ", Endpoint: " + endpoint +
        ", AllowedIPs: [" + joined(networks) + "], AllowedIPsCount: " + std::to_string(peer.AllowedIPsCount) + "}";
}

std::uint64_t windowsToUnixTimeConverter(std::uint64_t windowsTime)
{
    // Windows counts in units of 100 ns, so ten million make a second, and fractions are dropped.
    // For example 116444736015000000 becomes 11644473601 seconds, and taking off 11644473600 gives
    // Unix time 1.
    std::uint64_t seconds = windowsTime / 10000000ull;
    // A peer without a handshake reports 0; unsigned arithmetic would wrap it to the far future.
    if (seconds <= kUnixEpochSeconds) return 0;
    return seconds - kUnixEpochSeconds;
}

wireGuardManagement::wireGuardManagement() : m_sleep([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); })
{
}

wireGuardManagement::~wireGuardManagement()
{
    // Part 2 stops first: when it does not end in time, stopPart2 hands its thread to the
    // background list, and the wait below then joins it. The other way round that thread would be
    // destroyed while still joinable, which ends the process.
    stopPart2();
    waitForBackgroundTasks();
}

void wireGuardManagement::setSleeper(Sleeper sleeper)
{
    m_sleep = sleeper;
    m_wg.setSleeper(std::move(sleeper));
}

Error wireGuardManagement::constructAdapter()
{
    auto created = m_wg.SetupAdapter(kAdapterName, kAdapterName, kyvTramvexGuid);
    if (created.err) {
        m_adapter.reset();
        return Error::wrap("constructAdapter: failed", created.err);
    }
    m_adapter = created.value;
    // If only this call fails, m_adapter stays set although ConnectPart1 has not recorded the
    // step; the next connect finds it in removeStaleAdapter and shuts it down if its handle is not
    // 0.
    if (Error err = m_wg.SetAdapterState(&*m_adapter, AdapterStateUp)) return Error::wrap("constructAdapter: failed to set state", err);
    return {};
}

Error wireGuardManagement::configureAdapter(int port)
{
    WireGuardInterface interface;
    // InterfaceReplacePeers drops the peers the device had before, so after the set the single
    // peer built below is the only one, and GetStats can rely on the first entry.
    interface.Flags = InterfaceHasPrivateKey | InterfaceHasListenPort | InterfaceReplacePeers;
    std::memcpy(interface.PrivateKey, m_config.PrivateKey.data(), sizeof interface.PrivateKey);
    interface.PeerCount = 1;

    WGMPeer peer;
    peer.peer.Flags = PeerHasPublicKey | PeerHasEndpoint | PeerReplaceAllowedIPs;
    std::memcpy(peer.peer.PublicKey, m_config.PublicKey.data(), sizeof peer.peer.PublicKey);
    // The endpoint is written as IPv4 only: an IPv6 gateway cannot be reached this way.
    auto endpoint = IPNet::parseIP(m_config.EndpointIP);
    if (!endpoint || endpoint->size() != 4) return Error::make("configureAdapter: failed to parse endpoint");
    peer.peer.Endpoint.Ipv4.Family = windowsapi::AF_INET_WIN;
    peer.peer.Endpoint.Ipv4.Port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(peer.peer.Endpoint.Ipv4.Addr, endpoint->data(), 4);
    for (const auto& text : m_config.AllowedIPs) {
        if (auto network = IPNet::parseCIDR(text)) peer.AllowedIPs.push_back(*network);
    }
    // Counted after the loop, so the number matches the entries really kept: three texts with one
    // unreadable give 2.
    peer.peer.AllowedIPsCount = static_cast<std::uint32_t>(peer.AllowedIPs.size());

    if (Error err = configureInterfaceAddress()) return Error::wrap("configureAdapter: failed to set interface ip", err);
    Error set = m_wg.SetConfiguration(m_adapter ? &*m_adapter : nullptr, &interface, {peer});
    std::memset(interface.PrivateKey, 0, sizeof interface.PrivateKey);
    if (set) return Error::wrap("configureAdapter: failed to set configuration", set);
    // The set returns once the device holds the configuration: it is read
    // back at once, with no pause on the connect's path.
    auto read = m_wg.GetConfiguration(m_adapter ? &*m_adapter : nullptr);
    if (read.err)
        return Error::make("configureAdapter: failed to get configuration: " + read.err.text() + ", returned WireGuard Interface: " +
                               interfaceLogForm(read.value.interface) + ", returned WireGuard Peers: " + peersLogForm(read.value.peers),
                           read.err);
    logger::info("WireGuardNT accepted this configuration",
                 {{"WGI", interfaceLogForm(read.value.interface)}, {"WireGuard Peers", peersLogForm(read.value.peers)}});
    return {};
}

Error wireGuardManagement::configureInterfaceAddress()
{
    auto address = IPNet::parseIP(m_config.KYVIP);
    // The tunnel address is written as IPv4 only.
    if (!address || address->size() != 4) return Error::make("configureInterfaceAddress: failed to parse ip: " + m_config.KYVIP);
    auto row = windowsapi::InitializeUnicastIpAddressEntry();
    if (row.err) return Error::wrap("configureInterfaceAddress: failed to initialize entry", row.err);
    row.value.InterfaceLuid = m_adapter ? m_adapter->LUID : 0;
    row.value.Address.Ipv4.Family = windowsapi::AF_INET_WIN;
    std::memcpy(row.value.Address.Ipv4.Addr, address->data(), 4);
    row.value.OnLinkPrefixLength = 10;
    row.value.DadState = 4; // preferred
    if (Error err = windowsapi::CreateUnicastIpAddressEntry(row.value))
        return Error::wrap("configureInterfaceAddress: failed to create entry", err);
    windowsapi::MibIpInterfaceRow interface {
    };
    interface.InterfaceLuid = row.value.InterfaceLuid;
    interface.Family = windowsapi::AF_INET_WIN;
    if (Error err = windowsapi::GetIpInterfaceEntry(interface))
        return Error::wrap("configureInterfaceAddress: failed to get ip interface", err);
    // The fixed metric only counts with the automatic one switched off. Windows adds the interface
    // metric to the route metric, so with 0 here a route of 250 competes as 250.
    interface.UseAutomaticMetric = 0;
    interface.Metric = 0;
    // 1420 leaves 80 bytes of a 1500-byte packet for the tunnel's own headers: 40 for IPv6, 8 for
    // UDP and 32 for WireGuard.
    interface.NlMtu = MaxMTU;
    // Windows refuses an IPv4 row whose SitePrefixLength is not 0, and the row just read may hold
    // another value.
    interface.SitePrefixLength = 0;
    if (Error err = windowsapi::SetIpInterfaceEntry(interface))
        return Error::wrap("configureInterfaceAddress: failed to set ip interface", err);
    return {};
}

Error wireGuardManagement::setupLogging(WireguardLoggingFunc callback)
{
    // The callback is installed before logging is switched on, so the first message already has a
    // receiver.
    m_wg.SetLogger(callback);
    return m_wg.SetAdapterLogging(m_adapter ? &*m_adapter : nullptr, WireguardAdapterLogOn);
}

void wireGuardManagement::shutdownAdapter()
{
    if (!m_adapter) {
        logger::warn("shutdownAdapter: adapter already nil, no need to close");
        return;
    }
    logger::debug("shutdownAdapter: delete adapter");
    if (Error err = m_wg.CloseAdapter(&*m_adapter)) logger::error("shutdownAdapter: failed to delete adapter", {{"err", err}});
    auto present = isAdapterStillPresent(defaultStaleAdapterRetries);
    if (!present.err && !present.value) {
        logger::debug("shutdownAdapter: Adapter successfully deleted");
        return;
    }
    logger::warn("shutdownAdapter: Adapter still exists after initial deletion attempt; entering zombie cleanup");
    // The adapter lingers, or the search failed: taking the interface down by its index is the
    // second try. m_adapter must still be set here, as the index comes from it.
    if (Error err = setAdapterAdminStatusDown(m_adapter->InterfaceIndex)) {
        logger::warn("shutdownAdapter: Failed to set admin status to down", {{"err", err}});
        std::uint32_t code = codeOf(err);
        if (code == kFileNotFound) {
            logger::debug("shutdownAdapter: Adapter successfully deleted before setting Admin Status down");
            logger::info("shutdownAdapter: Adapter successfully deleted");
            return;
        }
        if (code == kAccessDenied)
            logger::error("shutdownAdapter: access denied when setting admin status: " + err.text(), {{"Error", err}});
        else
            logger::error("shutdownAdapter: failed to set admin status: " + err.text(), {{"Error", err}});
    }
    present = isAdapterStillPresent(defaultStaleAdapterRetries);
    if (present.err || present.value)
        logger::error("shutdownAdapter: Adapter still exists after zombie cleanup measures; giving up");
    else
        logger::debug("shutdownAdapter: Adapter successfully removed after zombie cleanup");
}

// Searches up to retries + 1 times and returns false at the first miss; true means that every
// search found the adapter. With 3 retries the waits are 25, 50 and 100 ms, 175 ms together; with
// 0 there is one search and no wait. A failed search ends the loop at once with its error.
Result<bool> wireGuardManagement::isAdapterStillPresent(int retries)
{
    for (int check = 0; check <= retries; ++check) {
        if (check > 0) m_sleep(std::chrono::milliseconds(25) * (1 << (check - 1)));
        auto found = findKYVTramvexinDeviceTree();
        if (found.err)
            return {false, Error::wrap("isAdapterStillPresent: error returned from findKYVTramvexinDeviceTree", found.err)};
        if (!found.value) return {false, {}};
    }
    return {true, {}};
}

Result<bool> wireGuardManagement::findKYVTramvexinDeviceTree()
{
    // With DIGCF_ALLCLASSES the class GUID does not narrow the list; the enumerator string does.
    // DIGCF_PRESENT is not asked for, so devices that are no longer present but still registered
    // are listed too.
    auto set = windowsapi::SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, u"SWD\\Wireguard", nullptr, windowsapi::DIGCF_ALLCLASSES);
    if (set.err || !set.value)
        return {false, Error::wrap("findKYVTramvexinDeviceTree: Error getting adapter handle or given invalid handle", set.err ? set.err : Error::make("handle is 0"))};
    struct Destroy {
        windowsapi::Handle set;
        ~Destroy() { windowsapi::SetupDiDestroyDeviceInfoList(set); }
    } destroy{set.value};
    for (std::uint32_t index = 0;; ++index) {
        windowsapi::DeviceInfoData device{};
        if (Error err = windowsapi::SetupDiEnumDeviceInfo(set.value, index, device)) {
            if (codeOf(err) == kNoMoreItems) return {false, {}};
            continue;
        }
        std::uint32_t type = 0;
        std::uint32_t required = 0;
        std::vector<std::uint8_t> name(kNameBufferBytes);
        Error err = windowsapi::SetupDiGetDevicePropertyW(set.value, device, devPkeyWireGuardName, type, name.data(),
                                                          static_cast<std::uint32_t>(name.size()), &required);
        // A longer name (another product's adapter) is read at the size it needs.
        if (err && codeOf(err) == kInsufficientBuffer && required > name.size()) {
            name.assign(required, 0);
            err = windowsapi::SetupDiGetDevicePropertyW(set.value, device, devPkeyWireGuardName, type, name.data(),
                                                        static_cast<std::uint32_t>(name.size()), &required);
            if (err && codeOf(err) == kInsufficientBuffer) continue;
        }
        // This device has no such property, so the search goes on. Other read errors end it,
        // because a "not found" would then be uncertain.
        if (err && codeOf(err) == kNotFound) continue;
        if (err) return {false, Error::wrap("findKYVTramvexinDeviceTree: Error getting buffer size", err)};
        std::u16string text;
        // Joins little-endian byte pairs into UTF-16 units: 4B 00 becomes 0x004B, the letter K.
        // The buffer starts zero-filled, so a shorter name ends at the zero check, and i + 1 keeps
        // an odd size in bounds.
        for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
            char16_t c = static_cast<char16_t>(name[i] | (name[i + 1] << 8));
            if (c == 0) break;
            text += c;
        }
        // This literal must stay equal to kAdapterName, the name constructAdapter creates the
        // adapter with.
        if (text == u"KYVTramvex") return {true, {}};
    }
}

Error wireGuardManagement::setAdapterAdminStatusDown(std::uint32_t interfaceIndex)
{
    windowsapi::MibIfRow row{};
    row.Index = interfaceIndex;
    // The row is read first because SetIfEntry takes a whole row; only the admin status is changed
    // in it.
    if (Error err = windowsapi::GetIfEntry(row)) return Error::wrap("setAdapterAdminStatusDown failed to GetIfEntry", err);
    row.AdminStatus = windowsapi::MIB_IF_ADMIN_STATUS_DOWN;
    if (Error err = windowsapi::SetIfEntry(row)) return Error::wrap("setAdapterAdminStatusDown failed to SetIfEntry", err);
    return {};
}

// Reports the first peer, the only one configureAdapter sets. The endpoint is read as IPv4 because
// that is how it was written, and lastHandshake is 0 until a handshake took place.
Result<saseStats> wireGuardManagement::GetStats()
{
    auto read = m_wg.GetConfiguration(m_adapter ? &*m_adapter : nullptr);
    if (read.err) return {{}, Error::wrap("GetStats: no configuration", read.err)};
    if (read.value.peers.empty()) return {{}, Error::wrap("GetStats: no configuration", Error::make("the tunnel has no peer"))};
    const Peer& peer = read.value.peers.front().peer;
    saseStats stats;
    stats.rx = peer.RxBytes;
    stats.tx = peer.TxBytes;
    stats.lastHandshake = windowsToUnixTimeConverter(peer.LastHandshake);
    stats.ip = byteSlicetoIpv4String(std::vector<std::uint8_t>(peer.Endpoint.Ipv4.Addr, peer.Endpoint.Ipv4.Addr + 4));
    stats.port = ntohs(peer.Endpoint.Ipv4.Port);
    logger::info("wgStats:", {{"Rx", stats.rx}, {"Tx", stats.tx}, {"POPIP", stats.ip}, {"POPPort", static_cast<std::uint64_t>(stats.port)}, {"LastHandshake", stats.lastHandshake}});
    return {stats, {}};
}

Error wireGuardManagement::RecreateAdapter()
{
    if (Error err = constructAdapter()) return err;
    shutdownAdapter();
    return {};
}

} // namespace kyv::agent::sase

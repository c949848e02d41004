/*
 * Runs a one-peer WireGuard tunnel through function pointers taken from the vendor library.
 * initialize() fills the shared table g_wg and must succeed before connectWireguard(), which
 * checks the settings, makes the adapter, gives it routes and an address, hands over keys and
 * peer, and brings the link up last. A step that fails there undoes the earlier ones through
 * close() and cleanup(), so the next attempt starts again from initialize(). The member functions
 * that use m_adapter call each other under the same recursive lock. Numeric error codes travel
 * through LastError, so the order of calls around a failure matters.
 */
#include "core/vpn/WireguardManagerWindows.h"

#include "common/KYVLogger.h"
#include "core/protection/PcapWindows.h"
#include "corelib/Base64.h"
#include "corelib/VTFile.h"
#include "corelib/VTProcess.h"
#include "corelib/VTString.h"
#include "platform/dll/LastError.h"
#include "platform/dll/SystemLibraries.h"
#include "platform/net/IpHelperRows.h"
#include "platform/sockets/LoopbackSocket.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using kyv::platform::LastError;
using kyv::platform::SystemLibraries;
namespace iphlp = kyv::platform;

namespace {

// Not a failure in getConnectionStats(): a size query with no buffer ends with this code and
// leaves the needed byte count behind.
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
// Accepted as success for routes and addresses, so setting up an adapter that already has them
// does not fail.
constexpr uint32_t kErrorObjectAlreadyExists = 5010;
// Marks the address as usable at once, without waiting for Windows to finish duplicate address
// detection on the tunnel.
constexpr uint32_t kDadStatePreferred = 4;
// Windows adds this to the interface metric, which configureAdapter() sets to 0, so a tunnel route
// weighs 250 in total. Between routes to the same prefix the lower total wins.
constexpr uint32_t kRouteMetric = 250;
constexpr uint8_t kTunnelPrefixLength = 10;
constexpr uint64_t kHundredNanosPerSecond = 10000000;
// WireGuard-NT counts time in 100 ns steps from 1601, while callers get Unix seconds; this is the
// distance between the two starting points.
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
constexpr int64_t kPowershellReadLimitNs = 15 * VTProcess::kNanosPerSecond;
constexpr int64_t kPowershellWaitLimitNs = 30 * VTProcess::kNanosPerSecond;
// Enough for any device tree; only a set that keeps failing reaches it.
constexpr uint32_t kMaxDeviceIndex = 65536;

// The same GUID is requested on each creation, so the interface keeps one identity across
// reconnects instead of appearing to Windows as a new network each time.
constexpr wgnt::Guid kAdapterGuid = {0xD28F4DEE, 0x2CA6, 0x4E75, {0x85, 0xF9, 0xD9, 0xEF, 0x88, 0x88, 0x2C, 0x67}};

// The process-wide entry points, written by initialize under the lock.
wgnt::Functions g_wg;

// SetupAPI's records and procedures as the clean-up of orphaned adapters
// uses them.
struct DevInfoData {
    // SetupAPI checks this size before it fills the record, so it has to be set for each new
    // record. The field order and widths are the API's binary layout and must stay as they are.
    uint32_t cbSize;
    wgnt::Guid ClassGuid;
    uint32_t DevInst;
    uintptr_t Reserved;
};
struct DevPropKey {
    wgnt::Guid fmtid;
    uint32_t pid;
};
struct ClassInstallHeader {
    uint32_t cbSize;
    uint32_t InstallFunction;
};
struct RemoveDeviceParams {
    // The header has to come first: SetupAPI receives a pointer to it together with the size of
    // the whole record, and reads the removal fields behind it.
    ClassInstallHeader header;
    uint32_t Scope;
    uint32_t HwProfile;
};
constexpr wgnt::Guid kNetClassGuid = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The library's adapter-name property: its GUID's bytes spell "WireGuardNameKey".
constexpr DevPropKey kNameProperty = {{0x65726957, 0x7547, 0x7261, {0x64, 0x4E, 0x61, 0x6D, 0x65, 0x4B, 0x65, 0x79}}, 3};
constexpr uint32_t kDifRemove = 0x05;
constexpr uint32_t kRemoveGlobal = 0x1;
// SetupDiGetClassDevsW reports failure with this all-ones handle and not with null, so a null test
// would miss it.
void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});

using GetClassDevsFn = void* (*)(const wgnt::Guid*, const char16_t*, void*, uint32_t);
using EnumDeviceInfoFn = int32_t (*)(void*, uint32_t, DevInfoData*);
using GetDevNodeStatusFn = uint32_t (*)(uint32_t*, uint32_t*, uint32_t, uint32_t);
using GetDevicePropertyFn = int32_t (*)(void*, DevInfoData*, const DevPropKey*, uint32_t*, uint8_t*, uint32_t, uint32_t*,
                                        uint32_t);
using SetClassInstallParamsFn = int32_t (*)(void*, DevInfoData*, const ClassInstallHeader*, uint32_t);
using CallClassInstallerFn = int32_t (*)(uint32_t, void*, DevInfoData*);
using DestroyDeviceInfoListFn = int32_t (*)(void*);

// Gives null when the lookup does, so each caller tests the pointer before using it. The cast is
// unchecked: Fn must match the exported function's real signature.
template <typename Fn>
Fn procedure(SystemLibraries::Module module, const char* name)
{
    return reinterpret_cast<Fn>(SystemLibraries::GetProcAddress(module, name));
}

// Reads the code at the moment of the call, so it belongs directly after the failing call, before
// another one can overwrite the value.
std::string lastErrorText()
{
    return std::to_string(LastError::get());
}

// The configuration buffers hold the private key.
void wipe(void* data, size_t size)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing of a buffer
    // that is not read again.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// Writes four bytes in network order, or leaves out untouched and returns false. Host names, IPv6
// text and an address with "/N" still attached are refused, so callers cut the prefix off first.
bool toIpv4(const std::string& text, uint8_t* out)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    std::memcpy(out, &address, 4);
    return true;
}

// Converts the digits at the start, so "24" gives 24. The narrowing is harmless for networks that
// passed setConfig(), which limits the prefix to 32.
uint8_t leadingPrefix(const std::string& text)
{
    return static_cast<uint8_t>(std::atoi(text.c_str()));
}

void copyKey(uint8_t (&out)[32], const std::string& base64)
{
    // The decoded copy is key material as well, so it is zeroed before the string frees its
    // memory. The min() bounds the copy to the 32-byte field; setConfig() has already refused keys
    // of another length.
    std::string bytes = decodeBase64(base64);
    std::memcpy(out, bytes.data(), std::min(bytes.size(), sizeof out));
    wipe(bytes.data(), bytes.size());
}

} // namespace

bool WireguardManagerWindows::initialize()
{
    std::lock_guard lock(m_lock);
    // m_library doubles as the "initialized" mark. A repeated call returns here and does not start
    // Winsock a second time, which the single cleanup() call could not balance.
    if (m_library)
        return true;
    KYV_LOG(LOG_DEBUG, "Initialize wireguard manager for windows");
    // Tested before Winsock is started, so this exit has nothing to undo.
    if (!VTFile::fileExists(kLibraryPath)) {
        KYV_LOG(LOG_DEBUG, "initialize: Not trying wireguard because wireguard dll is missing");
        return false;
    }
    std::string description;
    if (const int started = kyv::platform::LoopbackSocket::startup(description); started != 0) {
        KYV_LOG(LOG_DEBUG, "initialize: Failed to initialize Winsock " + std::to_string(started));
        return false;
    }
    const std::u16string path = VTString::toWide(kLibraryPath);
    SystemLibraries::Module module = SystemLibraries::LoadLibraryExW(path.c_str(), nullptr, 0);
    // Filled locally first: g_wg is replaced only when all twelve functions were found, so a
    // failed load cannot leave it half written.
    wgnt::Functions table;
    bool resolved = module != nullptr;
    // After the first missing name the remaining lookups are skipped, which also leaves the last
    // error as that failed lookup set it. The slot's own type selects the cast.
    const auto resolve = [&](auto& slot, const char* name) {
        if (!resolved)
            return;
        slot = procedure<std::remove_reference_t<decltype(slot)>>(module, name);
        resolved = slot != nullptr;
    };
    resolve(table.createAdapter, "WireGuardCreateAdapter");
    resolve(table.openAdapter, "WireGuardOpenAdapter");
    resolve(table.closeAdapter, "WireGuardCloseAdapter");
    resolve(table.getAdapterLuid, "WireGuardGetAdapterLUID");
    resolve(table.getRunningDriverVersion, "WireGuardGetRunningDriverVersion");
    resolve(table.deleteDriver, "WireGuardDeleteDriver");
    resolve(table.setLogger, "WireGuardSetLogger");
    resolve(table.setAdapterLogging, "WireGuardSetAdapterLogging");
    resolve(table.getAdapterState, "WireGuardGetAdapterState");
    resolve(table.setAdapterState, "WireGuardSetAdapterState");
    resolve(table.getConfiguration, "WireGuardGetConfiguration");
    resolve(table.setConfiguration, "WireGuardSetConfiguration");
    if (!resolved) {
        // The platform's loader keeps a loaded library until the process
        // ends, so there is nothing to unload here.
        const uint32_t code = LastError::get();
        // Stopping Winsock may change the last error, so the loader's code is saved before it and
        // put back after it for the caller.
        kyv::platform::LoopbackSocket::cleanup();
        LastError::set(code);
        return false;
    }
    g_wg = table;
    m_library = module;
    // From here on the library's own messages reach the log through wireguardDllLogger().
    g_wg.setLogger(&WireguardManagerWindows::wireguardDllLogger);
    return true;
}

// Balances the Winsock start of a successful initialize() and does nothing without one. It does
// not close the adapter, which is why the later failure paths of connectWireguard() call close()
// first.
void WireguardManagerWindows::cleanup()
{
    KYV_LOG(LOG_DEBUG, "Cleanup wireguard manager for windows");
    std::lock_guard lock(m_lock);
    if (!m_library)
        return;
    m_library = nullptr;
    kyv::platform::LoopbackSocket::cleanup();
}

bool WireguardManagerWindows::close()
{
    std::lock_guard lock(m_lock);
    if (m_adapter) {
        // Closing a handle obtained from WireGuardCreateAdapter also removes the adapter from
        // Windows. Clearing the pointer turns a second close() into a no-op that still returns
        // true.
        g_wg.closeAdapter(m_adapter);
        m_adapter = nullptr;
    }
    return true;
}

bool WireguardManagerWindows::createAdapter()
{
    std::lock_guard lock(m_lock);
    if (m_adapter)
        return true;
    // The sweep matches by name alone, so it has to run before the new adapter exists; afterwards
    // it would remove that one too.
    cleanupOrphanedAdapters();
    m_adapter = g_wg.createAdapter(u"KYVTramvex", u"KYVTramvex", &kAdapterGuid);
    if (!m_adapter) {
        KYV_LOG(LOG_ERROR, "createAdapter: Failed to createAdapter error:" + lastErrorText());
        return false;
    }
    // Without logging the tunnel still works, so a failure here is reported but does not fail the
    // creation.
    if (!g_wg.setAdapterLogging(m_adapter, wgnt::kLoggerOn))
        KYV_LOG(LOG_ERROR, "createAdapter: Failed to set wireguard logging on");
    return true;
}

void WireguardManagerWindows::cleanupOrphanedAdapters()
{
    // The search flag restricts the lookup to the system directory, so a setupapi.dll elsewhere on
    // the search path is not picked up.
    SystemLibraries::Module setupapi = SystemLibraries::LoadLibraryExW(u"setupapi.dll", nullptr, SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto getClassDevs = procedure<GetClassDevsFn>(setupapi, "SetupDiGetClassDevsW");
    const auto enumDeviceInfo = procedure<EnumDeviceInfoFn>(setupapi, "SetupDiEnumDeviceInfo");
    const auto getDevNodeStatus = procedure<GetDevNodeStatusFn>(setupapi, "CM_Get_DevNode_Status");
    const auto getDeviceProperty = procedure<GetDevicePropertyFn>(setupapi, "SetupDiGetDevicePropertyW");
    const auto setClassInstallParams = procedure<SetClassInstallParamsFn>(setupapi, "SetupDiSetClassInstallParamsW");
    const auto callClassInstaller = procedure<CallClassInstallerFn>(setupapi, "SetupDiCallClassInstaller");
    const auto destroyDeviceInfoList = procedure<DestroyDeviceInfoListFn>(setupapi, "SetupDiDestroyDeviceInfoList");
    void* devices = kInvalidHandle;
    // All seven procedures are needed, and one missing leaves the handle invalid and ends the
    // sweep below. The zero flags ask for devices that are not present as well, not just the
    // active ones.
    if (getClassDevs && enumDeviceInfo && getDevNodeStatus && getDeviceProperty && setClassInstallParams && callClassInstaller && destroyDeviceInfoList)
        devices = getClassDevs(&kNetClassGuid, u"SWD\\Wireguard", nullptr, 0);
    if (devices == kInvalidHandle) {
        KYV_LOG(LOG_DEBUG, "cleanupOrphanedAdapters: Failed to gather devices");
        return;
    }
    static const std::u16string kWanted = u"KYVTramvex";
    bool found = false;
    for (uint32_t index = 0; index < kMaxDeviceIndex; ++index) {
        DevInfoData device{};
        device.cbSize = sizeof device;
        // Reaching the end of the set is the normal way out. Another error skips just that index,
        // and kMaxDeviceIndex keeps the loop finite if each index fails.
        if (!enumDeviceInfo(devices, index, &device)) {
            if (LastError::get() == kErrorNoMoreItems) {
                if (!found)
                    KYV_LOG(LOG_DEBUG, "cleanupOrphanedAdapters: No adapters found");
                break;
            }
            continue;
        }
        uint32_t status = 0;
        uint32_t problem = 0;
        if (getDevNodeStatus(&status, &problem, device.DevInst, 0) != 0)
            continue;
        // Room for 127 characters and the terminator. The property call takes the size in bytes,
        // hence sizeof name, which is 256, and not the element count.
        char16_t name[128] = {};
        uint32_t type = 0;
        if (!getDeviceProperty(devices, &device, &kNameProperty, &type, reinterpret_cast<uint8_t*>(name), sizeof name,
                               nullptr, 0))
            continue;
        // The property data need not end in a terminator, and the string built below reads up to
        // the first zero, so one is forced into the last slot.
        name[127] = 0;
        // The whole name, terminator included: "KYVTramvex2" is another adapter.
        if (std::u16string(name) != kWanted)
            continue;
        found = true;
        RemoveDeviceParams params{};
        params.header.cbSize = sizeof(ClassInstallHeader);
        params.header.InstallFunction = kDifRemove;
        params.Scope = kRemoveGlobal;
        params.HwProfile = 0;
        // The parameters are attached to this one device first, and the class installer then reads
        // them when it handles the removal. Swapping the calls would run the removal without its
        // scope.
        if (!setClassInstallParams(devices, &device, &params.header, sizeof params) || !callClassInstaller(kDifRemove, devices, &device)) {
            KYV_LOG(LOG_DEBUG, "cleanupOrphanedAdapters: Failed to remove adapter");
            // One failed removal ends the sweep, leaving later matches in place. The break, unlike
            // a return, still reaches the release of the device list.
            break;
        }
        KYV_LOG(LOG_DEBUG, "cleanupOrphanedAdapters: Removed adapter");
    }
    destroyDeviceInfoList(devices);
}

// Adds the routes first, then the address, then the interface settings, and stops at the first
// failure. Nothing is rolled back here: the caller closes the adapter, and its routes and address
// go with it.
bool WireguardManagerWindows::configureAdapter(const std::string& address, const std::string&)
{
    std::lock_guard lock(m_lock);
    iphlp::MIB_UNICASTIPADDRESS_ROW unicast{};
    // Puts the API's defaults into the row, so it must come before the fields set below or it
    // would overwrite them.
    iphlp::IpHelperRows::InitializeUnicastIpAddressEntry(&unicast);
    unicast.Address.Ipv4.sin_family = AF_INET;
    toIpv4(address, unicast.Address.Ipv4.sin_addr);
    unicast.OnLinkPrefixLength = kTunnelPrefixLength;
    unicast.DadState = kDadStatePreferred;
    uint64_t luid = 0;
    // The LUID ties the address, the routes and the interface row to this adapter; without it
    // Windows could not tell which interface they are meant for.
    g_wg.getAdapterLuid(m_adapter, &luid);
    unicast.InterfaceLuid = luid;

    for (const std::string& network : m_allowedIps) {
        const size_t slash = network.find('/');
        const std::string part = network.substr(0, slash);
        iphlp::MIB_IPFORWARD_ROW2 route{};
        iphlp::IpHelperRows::InitializeIpForwardEntry(&route);
        route.InterfaceLuid = luid;
        route.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
        if (!toIpv4(part, route.DestinationPrefix.Prefix.Ipv4.sin_addr)) {
            KYV_LOG(LOG_DEBUG, "Failed to set InetPtonA for allowed ip addressString " + network);
            return false;
        }
        route.DestinationPrefix.PrefixLength = leadingPrefix(network.substr(slash + 1));
        route.NextHop.Ipv4.sin_family = AF_INET;
        route.Metric = kRouteMetric;
        const uint32_t created = iphlp::IpHelperRows::CreateIpForwardEntry2(&route);
        if (created != 0 && created != kErrorObjectAlreadyExists) {
            KYV_LOG(LOG_ERROR, "Failed to set default route error:" + std::to_string(created));
            // IP Helper functions return their error and do not set the last error, so it is
            // stored by hand for the message connectWireguard() logs. The later failures in this
            // method do the same.
            LastError::set(created);
            return false;
        }
    }

    const uint32_t added = iphlp::IpHelperRows::CreateUnicastIpAddressEntry(&unicast);
    if (added != 0 && added != kErrorObjectAlreadyExists) {
        KYV_LOG(LOG_ERROR, "Failed to set IP address error:" + std::to_string(added));
        LastError::set(added);
        return false;
    }

    // Family and LUID are the key for the read. The current row is fetched first so that the write
    // below changes just the chosen settings and keeps the others.
    iphlp::MIB_IPINTERFACE_ROW row{};
    row.Family = AF_INET;
    row.InterfaceLuid = luid;
    if (const uint32_t read = iphlp::IpHelperRows::GetIpInterfaceEntry(&row); read != 0) {
        KYV_LOG(LOG_ERROR, "Failed to get IP interface error:" + std::to_string(read));
        LastError::set(read);
        return false;
    }
    // The automatic metric has to be off, otherwise Windows computes its own value and ignores the
    // 0 below.
    row.UseAutomaticMetric = 0;
    row.Metric = 0;
    // SetIpInterfaceEntry rejects an IPv4 row with a nonzero site prefix, and the row just read
    // may carry one.
    row.SitePrefixLength = 0;
    row.NlMtu = m_mtu;
    if (const uint32_t written = iphlp::IpHelperRows::SetIpInterfaceEntry(&row); written != 0) {
        KYV_LOG(LOG_ERROR, "Failed to set metric and MTU error:" + std::to_string(written));
        LastError::set(written);
        return false;
    }
    iphlp::GUID_BYTES guid{};
    if (const uint32_t converted = iphlp::IpHelperRows::ConvertInterfaceLuidToGuid(&luid, &guid); converted != 0) {
        KYV_LOG(LOG_ERROR, "Failed to ConvertInterfaceLuidToGuid error:" + std::to_string(converted));
        LastError::set(converted);
        return false;
    }
    return true;
}

// Keeps Windows from registering the tunnel address in DNS. It is best effort: output, errors and
// a nonzero exit code are just logged. connectWireguard() calls it with m_lock held, so close()
// and getConnectionStats() on other threads wait until PowerShell is done.
void WireguardManagerWindows::disableDnsRegistration()
{
    KYV_LOG(LOG_INFO, "Ensuring tap adapter RegisterThisConnectionAddress is false");
    const std::string command = std::string("powershell.exe -NonInteractive Get-NetAdapter -Name '") + kAdapterName + "' | Set-DNSClient -RegisterThisConnectionsAddress $False";
    KYV_LOG(LOG_INFO, "Running powershell command: " + command);
    std::string output;
    std::string errors;
    const int64_t exitCode = VTProcess::runProcess(command, &output, &errors, u"", kPowershellReadLimitNs, kPowershellWaitLimitNs);
    if (!output.empty())
        KYV_LOG(LOG_WARN, "powershell command output is " + output);
    if (!errors.empty())
        KYV_LOG(LOG_WARN, "powershell command errors: " + errors);
    if (exitCode != 0)
        KYV_LOG(LOG_WARN, "powershell Exit code is " + std::to_string(exitCode));
}

bool WireguardManagerWindows::setWireGuardAdapterState()
{
    std::lock_guard lock(m_lock);
    const int result = g_wg.setAdapterState(m_adapter, wgnt::kAdapterStateUp);
    if (!result)
        KYV_LOG(LOG_ERROR, "setWireGuardAdapterState: Failed to setWireGuardAdapterState error:" + lastErrorText());
    return result != 0;
}

// The steps depend on each other: settings, adapter, addressing, keys and peer, then link up. The
// library is called through g_wg, so initialize() must have succeeded before. On failure the
// method returns false after cleanup(), and once an adapter exists also after close().
bool WireguardManagerWindows::connectWireguard(int port, const WireguardConfig& record, const std::string& primaryIp)
{
    std::lock_guard lock(m_lock);
    if (!setConfig(record)) {
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to setconfig" + lastErrorText());
        cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "connectWireguard: config set");
    if (!setPort(port)) {
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to setport " + lastErrorText());
        cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "connectWireguard: port set");
    if (!createAdapter()) {
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to create adapter " + lastErrorText());
        cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "connectWireguard: adapter created");
    if (!configureAdapter(m_address, m_dns)) {
        // configureAdapter logged which step failed.
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to configure adapter " + lastErrorText());
        close();
        cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "connectWireguard: adapter configured");

    const size_t networks = m_allowedIps.size();
    // The library expects one contiguous block: the interface record, its single peer, then that
    // peer's allowed networks. The pointers below are offsets into it.
    const size_t bytes = sizeof(wgnt::Interface) + sizeof(wgnt::Peer) + networks * sizeof(wgnt::AllowedIP);
    // Elements of uint64_t give the records 8-byte alignment, and the size is rounded up: 100
    // bytes become (100 + 7) / 8 = 13 elements, or 104 bytes. The zero fill leaves fields that are
    // not set at 0.
    std::vector<uint64_t> storage((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    auto* block = reinterpret_cast<uint8_t*>(storage.data());
    auto* interface = reinterpret_cast<wgnt::Interface*>(block);
    auto* peer = reinterpret_cast<wgnt::Peer*>(block + sizeof(wgnt::Interface));
    auto* allowed = reinterpret_cast<wgnt::AllowedIP*>(block + sizeof(wgnt::Interface) + sizeof(wgnt::Peer));
    // The library takes over just the fields whose flag is set, so a key or endpoint written
    // without its flag would be ignored.
    interface->Flags = wgnt::kInterfaceHasPrivateKey;
    copyKey(interface->PrivateKey, m_privateKey);
    interface->PeersCount = 1;
    peer->Flags = wgnt::kPeerHasPublicKey | wgnt::kPeerHasEndpoint;
    copyKey(peer->PublicKey, m_publicKey);
    peer->Endpoint.Ipv4.Family = wgnt::kAfInet;
    // The endpoint holds the port in network order: 51820, which is 0xCA6C, is stored as the bytes
    // CA 6C. setPort() has already limited the value to 16 bits.
    peer->Endpoint.Ipv4.Port = htons(static_cast<uint16_t>(m_port));
    // A name or any other text would become the endpoint 0.0.0.0.
    const bool endpointConverted = toIpv4(m_endpointIp, peer->Endpoint.Ipv4.Address);
    peer->AllowedIPsCount = static_cast<uint32_t>(networks);
    for (size_t i = 0; i < networks; ++i) {
        const std::string& network = m_allowedIps[i];
        const size_t slash = network.find('/');
        toIpv4(network.substr(0, slash), allowed[i].Address);
        allowed[i].AddressFamily = wgnt::kAfInet;
        allowed[i].Cidr = leadingPrefix(network.substr(slash + 1));
    }
    // By now the block contains the private key, so this exit wipes it before anything else.
    if (!endpointConverted) {
        wipe(block, bytes);
        KYV_LOG(LOG_DEBUG, "connectWireguard: the endpoint is not an IPv4 address: " + m_endpointIp);
        close();
        cleanup();
        return false;
    }
    const int configured = g_wg.setConfiguration(m_adapter, block, static_cast<uint32_t>(bytes));
    // Read directly after the call, because wiping, logging and closing come next and could
    // replace the code.
    const uint32_t configureError = LastError::get();
    // Done on success and failure alike, as the block is not needed once the call has returned.
    wipe(block, bytes);
    if (!configured) {
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to set wireguard configuration " + std::to_string(configureError));
        close();
        cleanup();
        return false;
    }
    // Runs while the link is still down, so the registration setting is in place before the
    // adapter becomes active.
    disableDnsRegistration();
    startPrimaryAdapterCapture(primaryIp);
    if (!setWireGuardAdapterState()) {
        KYV_LOG(LOG_DEBUG, "connectWireguard: Failed to set wireguard adapter up " + lastErrorText());
        // The configuration text includes the private key, so the log gets its hash, enough to
        // compare two attempts without exposing it.
        KYV_LOG(LOG_DEBUG, "connectWireguard: config hash: " + VTString::sha256Hex(record.config));
        close();
        cleanup();
        return false;
    }
    startTunnelAdapterCapture(m_address);
    KYV_LOG(LOG_DEBUG, "connectWireguard: Successfully set wireguard configuration and adapter up");
    return true;
}

// Asks for the size, reads the whole configuration and picks the counters out of the single peer.
// The results are written only after all checks have passed; when false is returned they keep
// their earlier values.
bool WireguardManagerWindows::getConnectionStats(uint64_t& received, uint64_t& sent, std::string& endpointIp,
                                                 std::string& endpointPort, uint64_t& lastHandshake)
{
    std::lock_guard lock(m_lock);
    if (!m_adapter) {
        KYV_LOG(LOG_DEBUG, "getConnectionStats: adapter is NULL");
        return false;
    }
    uint32_t bytes = 0;
    if (!g_wg.getConfiguration(m_adapter, nullptr, &bytes) && LastError::get() != kErrorMoreData) {
        KYV_LOG(LOG_ERROR, "getConnectionStats: Failed to get config size");
        return false;
    }
    std::vector<uint64_t> storage((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    auto* block = reinterpret_cast<uint8_t*>(storage.data());
    // The size is tested first, so a result too short for the interface record is never read. If
    // the configuration grew since the size query, the second call fails and the caller can simply
    // ask again.
    if (bytes < sizeof(wgnt::Interface) || !g_wg.getConfiguration(m_adapter, block, &bytes)) {
        wipe(block, storage.size() * sizeof(uint64_t));
        KYV_LOG(LOG_ERROR, "getConnectionStats: Failed to get config");
        return false;
    }
    const auto* interface = reinterpret_cast<const wgnt::Interface*>(block);
    // Both tests are needed before the peer is touched: the count says that it exists, the length
    // that its record lies inside the buffer.
    const bool onePeer = interface->PeersCount == 1 && bytes >= sizeof(wgnt::Interface) + sizeof(wgnt::Peer);
    if (!onePeer) {
        // Copied out first, since the wipe on the next line zeroes the record the count is read
        // from.
        const uint32_t count = interface->PeersCount;
        wipe(block, storage.size() * sizeof(uint64_t));
        KYV_LOG(LOG_ERROR, "getConnectionStats: Peer Count != 1: " + std::to_string(count));
        return false;
    }
    const auto* peer = reinterpret_cast<const wgnt::Peer*>(block + sizeof(wgnt::Interface));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, peer->Endpoint.Ipv4.Address, text, sizeof text))
        endpointIp = text;
    else
        KYV_LOG(LOG_ERROR, "getConnectionStats: Failed inet_ntop");
    endpointPort = std::to_string(ntohs(peer->Endpoint.Ipv4.Port));
    // A peer that never shook hands reports 0, not a time before 1970.
    const uint64_t seconds = peer->LastHandshake / kHundredNanosPerSecond;
    // A raw value of 116444736010000000 gives 11644473601 seconds since 1601 and so 1 here. The
    // comparison also keeps the unsigned subtraction from wrapping round.
    lastHandshake = seconds > kSecondsFrom1601To1970 ? seconds - kSecondsFrom1601To1970 : 0;
    received = peer->RxBytes;
    sent = peer->TxBytes;
    // The block read back includes the interface's private key, so the exits after the read wipe
    // it as well as this one.
    wipe(block, storage.size() * sizeof(uint64_t));
    return true;
}

// Callback for the library, static because it receives no object. It takes no lock, and the
// severity shows only in the prefix: each message is logged at debug level, and a level above 2
// becomes OTHER.
void WireguardManagerWindows::wireguardDllLogger(uint32_t level, uint64_t, const char16_t* message)
{
    const char* prefix = "wireguardDLL: OTHER: ";
    if (level == 0)
        prefix = "wireguardDLL: INFO: ";
    else if (level == 1)
        prefix = "wireguardDLL: WARN: ";
    else if (level == 2)
        prefix = "wireguardDLL: ERROR: ";
    std::string text;
    // The conversion error is caught here because an exception must not travel through the
    // library's own frames. A null message becomes empty text.
    try {
        text = VTString::toUtf8(message ? std::u16string_view(message) : std::u16string_view());
    } catch (const std::range_error&) {
        text = "(a message that is not valid UTF-16)";
    }
    KYV_LOG(LOG_DEBUG, prefix + text);
}

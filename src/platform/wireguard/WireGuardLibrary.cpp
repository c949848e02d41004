/*
 * Answers the calls of a WireGuard adapter library on Linux, keeping an adapter as a record in
 * WireGuardStore and, when the store is backed, as a running wireguard-go device too. Callers hold
 * opaque pointers: a query or change looks the pointer up in g_handles, fetches the adapter's
 * current record by id, and goes to the device when that record has a linuxName. Configuration
 * travels from the caller's packed buffer through parse() into Parsed and on as UAPI text, and
 * comes back through uapiGet() and serialise(). Creating, opening, reading and configuring report
 * failure as null or 0, with the code left through SetLastError().
 */
#include "platform/wireguard/WireGuardLibrary.h"

#include "platform/net/IpHelperTypes.h"
#include "platform/net/LinuxLink.h"
#include "platform/net/NetState.h"
#include "platform/wireguard/WireGuardDevice.h"
#include "platform/wireguard/WireGuardStore.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

// kernel32's, lent by the program that loaded the library.
extern "C" void SetLastError(uint32_t code);
// Lent by a program whose logger says how verbose the library may be; a
// program without one leaves it out.
extern "C" int KyvDiagnosticsVerbose() __attribute__((weak));

namespace kyv::platform {
namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kNotReady = 21;
// The Unix epoch counted in 100 ns ticks from 1601, the scale on which log times and handshake
// times are handed out. Unix second 1 becomes 116444736010000000.
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;

using L = WireGuardLibrary;

// What the program holds: the adapter's record and, for the process that
// created a backed adapter, its device.
struct Handle {
    // The key of the store's record. The handle keeps no copy of the adapter, so a change made
    // through another handle is seen at the next lookup.
    int64_t id = 0;
    // Set by createAdapter() alone; closeAdapter() takes it as the right to remove the record.
    bool created = false;
    // Null for an opened handle and for an adapter that is not backed. Its destructor stops the
    // process, so dropping a half-made handle also ends the device.
    std::unique_ptr<WireGuardDevice> device;
};

// Guards g_handles only. The logger is atomic instead, because a device's reader thread logs
// without taking this lock.
std::mutex g_mutex;
// Keyed by the Handle's own address, which is the pointer callers get. A pointer from outside is
// only compared with the keys, not followed, until it is found here.
std::map<void*, std::unique_ptr<Handle>> g_handles;
std::atomic<L::Logger> g_logger{nullptr};

// Devices of closed adapters still ending. Most of a wireguard-go's end is
// the kernel taking its link down, which a close need not wait for: the
// host forgets the adapter at once and the device is told to end. The next
// create, and the program's own end, wait until every such device has ended,
// so no link outlives its program nor meets its successor.
class EndingDevices {
public:
    // A std::thread destroyed while still joinable terminates the program, so the reapers must be
    // joined before the vector goes.
    ~EndingDevices() { waitAll(); }

    void add(std::unique_ptr<WireGuardDevice> device)
    {
        // The signal is sent on the closing thread, before add() returns. The reaper's stop()
        // finds the request already made, sends no second signal and just waits for the process.
        device->requestStop();
        std::lock_guard<std::mutex> lock(m_mutex);
        // The closure owns the device, which therefore lives until the wait for its process is
        // over.
        m_reapers.emplace_back([device = std::move(device)] { device->stop(); });
    }

    void waitAll()
    {
        // The list is emptied under the lock but joined outside it, so that a close on another
        // thread can still add its device while this one waits for processes to end.
        std::vector<std::thread> reapers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reapers.swap(m_reapers);
        }
        for (auto& reaper : reapers)
            reaper.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_reapers;
};

EndingDevices& endingDevices()
{
    // Built on first use; its destructor runs at the program's normal exit and does the last wait.
    static EndingDevices devices;
    return devices;
}

// wireguard-go writes UTF-8; the library hands out UTF-16. A byte that
// starts no valid sequence becomes U+FFFD.
std::u16string utf16(const std::string& text)
{
    std::u16string wide;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence's length: 0xC3 gives 2, 0xE2 gives 3, 0xF0
        // gives 4. A continuation byte such as 0x80 cannot lead and gives 0.
        const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2
            : (byte >> 4) == 0xE                                   ? 3
            : (byte >> 3) == 0x1E                                  ? 4
                                                                   : 0;
        // Keeps the lead byte's payload bits; the loop below shifts in six more from each
        // continuation byte.
        char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1F
            : length == 3                                 ? byte & 0x0F
                                                          : byte & 0x07;
        // The bounds check comes first, so a sequence cut off at the end of the text is refused
        // before its missing bytes are read.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        // Only one byte is skipped, so that the bytes after a broken lead get their own chance: C3
        // 41 becomes U+FFFD followed by "A".
        if (!valid) {
            wide += u'\uFFFD';
            ++i;
            continue;
        }
        // Points past 16 bits need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
        // D83D and whose low ten bits give DE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            wide += static_cast<char16_t>(0xD800 + (point >> 10));
            wide += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            wide += static_cast<char16_t>(point);
        }
        i += length;
    }
    return wide;
}

// Called from API calls and from the devices' reader threads, so the logger has to accept calls
// from several threads. The text it is handed lives only until it returns.
void log(uint32_t level, const std::string& text)
{
    // Loaded once: a setLogger(nullptr) between the check and the call cannot turn this copy into
    // null.
    L::Logger logger = g_logger.load();
    if (!logger)
        return;
    std::u16string wide = utf16(text);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    logger(level, kUnixEpochIn100ns + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100),
           wide.c_str());
}

// Each UTF-16 unit outside ASCII becomes one "?", so a surrogate pair gives two. Null gives an
// empty string.
std::string narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::string guidText(const L::Guid& guid)
{
    // 32 hex digits, four hyphens and two braces make 38 characters, plus the terminator.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    return text;
}

// The adapter's record, or null with the last error set.
Handle* handleOf(void* adapter)
{
    // The lock covers the lookup alone; the returned pointer stays good until closeAdapter()
    // erases the entry.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(adapter);
    if (it == g_handles.end()) {
        SetLastError(kInvalidHandle);
        return nullptr;
    }
    return it->second.get();
}

// Resolves a caller's pointer to a snapshot of the store's record. The last error tells the two
// failures apart: an unknown pointer, or a known handle whose record has gone. Callers need only
// return 0.
std::optional<WireGuardStore::Adapter> adapterOf(void* adapter)
{
    Handle* handle = handleOf(adapter);
    if (!handle)
        return std::nullopt;
    auto found = WireGuardStore::find(handle->id);
    if (!found)
        SetLastError(kFileNotFound);
    return found;
}

void* keep(std::unique_ptr<Handle> handle)
{
    // Read before the move, which leaves the unique_ptr null.
    void* key = handle.get();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles[key] = std::move(handle);
    return key;
}

std::string hex(const uint8_t* bytes, size_t size)
{
    std::string out;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

void unhex(const std::string& text, uint8_t* out, size_t size)
{
    // Stops at whichever ends first, the text or the buffer. Bytes not reached keep their value,
    // which is zero in the value-initialised records uapiGet() fills.
    for (size_t i = 0; i < size && 2 * i + 1 < text.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
}

bool allZero(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i])
            return false;
    }
    return true;
}

// The buffer's records, checked against its size: interface, then each
// peer followed by its allowed IPs.
struct Parsed {
    L::Interface interface {
    };
    struct PeerEntry {
        L::Peer peer{};
        std::vector<L::AllowedIP> allowed;
    };
    // PeersCount and AllowedIPsCount must match the sizes of these vectors: serialise() writes the
    // counts as they stand, and parse() relies on them to find the next record.
    std::vector<PeerEntry> peers;
};

// Fails on a null buffer and on one too short for the records its counts announce; out may then be
// partly filled and must not be used.
bool parse(const void* config, uint32_t bytes, Parsed& out)
{
    const auto* data = static_cast<const uint8_t*>(config);
    if (!data || bytes < sizeof(L::Interface))
        return false;
    // Copied rather than cast, so the caller's buffer needs no particular alignment.
    std::memcpy(&out.interface, data, sizeof out.interface);
    size_t offset = sizeof(L::Interface);
    // The counts come from the caller, so the room left is checked before each record is copied. A
    // count of 3 with space for two peers fails at the third.
    for (uint32_t p = 0; p < out.interface.PeersCount; ++p) {
        if (offset + sizeof(L::Peer) > bytes)
            return false;
        Parsed::PeerEntry entry;
        std::memcpy(&entry.peer, data + offset, sizeof entry.peer);
        offset += sizeof(L::Peer);
        for (uint32_t a = 0; a < entry.peer.AllowedIPsCount; ++a) {
            if (offset + sizeof(L::AllowedIP) > bytes)
                return false;
            L::AllowedIP allowed{};
            std::memcpy(&allowed, data + offset, sizeof allowed);
            offset += sizeof(L::AllowedIP);
            entry.allowed.push_back(allowed);
        }
        out.peers.push_back(std::move(entry));
    }
    // Bytes after the last announced record are ignored.
    return true;
}

// The reverse of parse(): header, then each peer directly followed by its allowed IPs, with no
// padding added between records.
std::string serialise(const Parsed& parsed)
{
    std::string out(reinterpret_cast<const char*>(&parsed.interface), sizeof parsed.interface);
    for (const auto& entry : parsed.peers) {
        out.append(reinterpret_cast<const char*>(&entry.peer), sizeof entry.peer);
        for (const auto& allowed : entry.allowed)
            out.append(reinterpret_cast<const char*>(&allowed), sizeof allowed);
    }
    return out;
}

std::string endpointText(const L::SockAddrInet& endpoint)
{
    char text[INET6_ADDRSTRLEN] = {};
    // The records carry the family as 2 for IPv4 and 23 for IPv6. Linux numbers AF_INET6
    // differently, so the stored value is never passed to inet_ntop().
    if (endpoint.Family == 2) {
        ::inet_ntop(AF_INET, endpoint.Address, text, sizeof text);
        // The port is stored in network order: bytes CA 6C print as 51820.
        return std::string(text) + ":" + std::to_string(ntohs(endpoint.Port));
    }
    ::inet_ntop(AF_INET6, endpoint.Address + 4, text, sizeof text);
    // The IPv6 address starts four bytes further on, after the flow information. The brackets keep
    // its colons apart from the one before the port.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(endpoint.Port));
}

std::string allowedText(const L::AllowedIP& allowed)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(allowed.AddressFamily == 2 ? AF_INET : AF_INET6, allowed.Address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(allowed.Cidr);
}

// The UAPI "set" request of a configuration buffer.
std::string uapiSet(const Parsed& parsed)
{
    std::ostringstream out;
    // Order carries meaning in UAPI: interface keys come first, and the lines after a public_key
    // belong to that peer until the next one.
    out << "set=1\n";
    const auto& i = parsed.interface;
    // Only flagged fields are written, so the device keeps its present value for the others.
    if (i.Flags & L::kInterfaceHasPrivateKey)
        out << "private_key=" << hex(i.PrivateKey, 32) << "\n";
    if (i.Flags & L::kInterfaceHasListenPort)
        out << "listen_port=" << i.ListenPort << "\n";
    // Comes before the peers, so that the old list is cleared before the new one is added.
    if (i.Flags & L::kInterfaceReplacePeers)
        out << "replace_peers=true\n";
    for (const auto& entry : parsed.peers) {
        const auto& p = entry.peer;
        out << "public_key=" << hex(p.PublicKey, 32) << "\n";
        if (p.Flags & L::kPeerRemove)
            out << "remove=true\n";
        if (p.Flags & L::kPeerUpdateOnly)
            out << "update_only=true\n";
        if (p.Flags & L::kPeerHasPresharedKey)
            out << "preshared_key=" << hex(p.PresharedKey, 32) << "\n";
        if (p.Flags & L::kPeerHasPersistentKeepalive)
            out << "persistent_keepalive_interval=" << p.PersistentKeepalive << "\n";
        if (p.Flags & L::kPeerHasEndpoint)
            out << "endpoint=" << endpointText(p.Endpoint) << "\n";
        // Comes before the allowed_ip lines for the same reason: it empties the list that they
        // refill.
        if (p.Flags & L::kPeerReplaceAllowedIPs)
            out << "replace_allowed_ips=true\n";
        for (const auto& allowed : entry.allowed)
            out << "allowed_ip=" << allowedText(allowed) << "\n";
    }
    // Ends without the blank line that closes a request; WireGuardDevice::uapi() adds it.
    return out.str();
}

// The device's configuration and counters, read back over UAPI.
bool uapiGet(const std::string& name, Parsed& out)
{
    // An unreachable socket gives an empty reply: the loop does not run and the result is false.
    std::istringstream reply(WireGuardDevice::uapi(name, "get=1\n"));
    // Becomes true only on an errno=0 line, so a reply cut off before it counts as a failure.
    bool ok = false;
    Parsed::PeerEntry* peer = nullptr;
    uint64_t seconds = 0, nanos = 0;
    // A handshake time arrives as two lines, so it is put together once the peer is complete: 1 s
    // and 500 ns become 116444736010000005. Zero seconds means no handshake yet, and LastHandshake
    // stays 0.
    auto finishPeer = [&] {
        if (peer && seconds != 0)
            peer->peer.LastHandshake = kUnixEpochIn100ns + seconds * 10000000ull + nanos / 100;
    };
    for (std::string line; std::getline(reply, line) && !line.empty();) {
        auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "errno") {
            ok = value == "0";
        } else if (key == "private_key") {
            unhex(value, out.interface.PrivateKey, 32);
            out.interface.Flags |= L::kInterfaceHasPrivateKey;
        } else if (key == "listen_port") {
            out.interface.ListenPort = static_cast<uint16_t>(std::stoul(value));
            out.interface.Flags |= L::kInterfaceHasListenPort;
        } else if (key == "public_key") {
            // Closes the previous peer before emplace_back(), which may move the vector's elements
            // and leave the old pointer dangling. The times are then reset so that the new peer
            // does not inherit them.
            finishPeer();
            seconds = nanos = 0;
            out.peers.emplace_back();
            peer = &out.peers.back();
            unhex(value, peer->peer.PublicKey, 32);
            peer->peer.Flags |= L::kPeerHasPublicKey;
        } else if (!peer) {
            // The keys below need a peer; an unhandled one met before the first public_key is
            // skipped here.
            continue;
        } else if (key == "preshared_key") {
            unhex(value, peer->peer.PresharedKey, 32);
            // The key may be reported even when none is set, as zeros; the flag is raised only if
            // some byte differs.
            if (!allZero(peer->peer.PresharedKey, 32))
                peer->peer.Flags |= L::kPeerHasPresharedKey;
        } else if (key == "endpoint") {
            // The last colon separates the port, since an IPv6 host has colons of its own:
            // "[::1]:51820" splits into "[::1]" and 51820, and the brackets are then cut off.
            auto colon = value.rfind(':');
            std::string host = value.substr(0, colon);
            auto& endpoint = peer->peer.Endpoint;
            endpoint.Port = htons(static_cast<uint16_t>(std::stoul(value.substr(colon + 1))));
            if (host.starts_with("[")) {
                endpoint.Family = 23;
                ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), endpoint.Address + 4);
            } else {
                endpoint.Family = 2;
                ::inet_pton(AF_INET, host.c_str(), endpoint.Address);
            }
            peer->peer.Flags |= L::kPeerHasEndpoint;
        } else if (key == "last_handshake_time_sec") {
            seconds = std::stoull(value);
        } else if (key == "last_handshake_time_nsec") {
            nanos = std::stoull(value);
        } else if (key == "tx_bytes") {
            peer->peer.TxBytes = std::stoull(value);
        } else if (key == "rx_bytes") {
            peer->peer.RxBytes = std::stoull(value);
        } else if (key == "persistent_keepalive_interval") {
            peer->peer.PersistentKeepalive = static_cast<uint16_t>(std::stoul(value));
            // An interval of 0 means keepalive is off, so the flag stays clear.
            if (peer->peer.PersistentKeepalive)
                peer->peer.Flags |= L::kPeerHasPersistentKeepalive;
        } else if (key == "allowed_ip") {
            L::AllowedIP allowed{};
            auto slash = value.find('/');
            std::string address = value.substr(0, slash);
            bool v6 = address.find(':') != std::string::npos;
            allowed.AddressFamily = v6 ? 23 : 2;
            ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), allowed.Address);
            allowed.Cidr = static_cast<uint8_t>(std::stoul(value.substr(slash + 1)));
            peer->allowed.push_back(allowed);
            // Kept in step with the vector, as serialise() and the caller's walk through the
            // buffer depend on it.
            peer->peer.AllowedIPsCount = static_cast<uint32_t>(peer->allowed.size());
        }
    }
    // No further public_key line follows the last peer to complete it.
    finishPeer();
    out.interface.PeersCount = static_cast<uint32_t>(out.peers.size());
    return ok;
}

} // namespace

// Starts the device first and writes the record second, so no record is made for a device that
// failed to start. On any failure after the start, the local handle is destroyed on return and its
// device stopped with it.
void* WireGuardLibrary::createAdapter(const char16_t* name, const char16_t* tunnelType, const Guid* requested)
{
    if (!name || !*name || !tunnelType) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    // A fault set in the store ends the call here, before anything has been waited for, removed or
    // started.
    if (auto code = WireGuardStore::takeFault(WireGuardStore::kFaultCreate)) {
        SetLastError(*code);
        return nullptr;
    }
    WireGuardStore::Adapter adapter;
    adapter.name = narrow(name);
    adapter.tunnelType = narrow(tunnelType);
    if (requested)
        adapter.guid = guidText(*requested);
    // A device still ending, or an orphan's wireguard-go, would still hold the Linux name.
    endingDevices().waitAll();
    WireGuardStore::removeOrphans();
    auto handle = std::make_unique<Handle>();
    if (WireGuardStore::backed()) {
        // Linux interface names hold at most 15 characters, and start() refuses longer ones:
        // "wireguard-tunnel-1" becomes "wireguard-tunne".
        adapter.linuxName = adapter.name.substr(0, 15);
        handle->device = std::make_unique<WireGuardDevice>();
        // The weak symbol's address is null in a program that does not define it, so it is tested
        // before the call.
        const bool verbose = KyvDiagnosticsVerbose && KyvDiagnosticsVerbose() != 0;
        // Blocks until the device answers on its socket or has failed. The handler runs on the
        // device's reader thread, possibly before start() returns.
        std::string problem = handle->device->start(adapter.linuxName, verbose, [](const std::string& line) { log(0, line); });
        if (!problem.empty()) {
            std::fprintf(stderr, "stand-in: wireguard.dll could not back %s: %s\n", adapter.name.c_str(), problem.c_str());
            SetLastError(kNotReady);
            return nullptr;
        }
        adapter.daemonPid = static_cast<uint32_t>(handle->device->pid());
    }
    if (uint32_t code = WireGuardStore::create(adapter)) {
        SetLastError(code);
        return nullptr;
    }
    handle->id = adapter.id;
    handle->created = true;
    log(0, "Creating adapter " + adapter.name);
    return keep(std::move(handle));
}

// The name is narrowed just as createAdapter() narrows it, so both sides compare the same form.
// The handle gets no device and is not marked as creator.
void* WireGuardLibrary::openAdapter(const char16_t* name)
{
    auto adapter = WireGuardStore::findByName(narrow(name));
    if (!adapter) {
        SetLastError(kFileNotFound);
        return nullptr;
    }
    auto handle = std::make_unique<Handle>();
    handle->id = adapter->id;
    return keep(std::move(handle));
}

void WireGuardLibrary::closeAdapter(void* adapter)
{
    std::unique_ptr<Handle> handle;
    {
        // The entry is taken out under the lock and the rest done without it, because the logger
        // may call back into the library and g_mutex is not recursive. A second close of the same
        // pointer finds nothing and returns.
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_handles.find(adapter);
        if (it == g_handles.end())
            return;
        handle = std::move(it->second);
        g_handles.erase(it);
    }
    // Only the handle that created the adapter removes it; an opened one just
    // goes, unless its creator is gone: the last handle of an orphan removes it.
    if (handle->device)
        endingDevices().add(std::move(handle->device));
    if (handle->created) {
        // The record goes at once, while the device may still be ending on its reaper thread.
        WireGuardStore::close(handle->id);
        log(0, "Adapter closed");
    } else if (auto found = WireGuardStore::find(handle->id); found && WireGuardStore::orphaned(*found)) {
        WireGuardStore::removeOrphans();
        log(0, "Adapter closed");
    }
}

void WireGuardLibrary::getAdapterLuid(void* adapter, uint64_t* luid)
{
    if (!luid)
        return;
    // Failure shows as a LUID of 0. The fault is asked for only once the adapter was found, so a
    // bad handle does not use it up.
    auto found = adapterOf(adapter);
    *luid = found && !WireGuardStore::takeFault(WireGuardStore::kFaultLuidZero) ? found->luid : 0;
}

uint32_t WireGuardLibrary::getRunningDriverVersion()
{
    if (WireGuardStore::adapters().empty()) {
        SetLastError(kFileNotFound);
        return 0;
    }
    return 0x0001000A;
}

int WireGuardLibrary::deleteDriver()
{
    // Refuses while the store lists any adapter; otherwise there is nothing to unload and the call
    // just succeeds.
    if (!WireGuardStore::adapters().empty()) {
        SetLastError(kGenFailure);
        return 0;
    }
    return 1;
}

void WireGuardLibrary::setLogger(Logger logger)
{
    // Null turns logging off. A log() already under way may still call the former logger after
    // this returns, so that one must stay callable a little longer.
    g_logger.store(logger);
}

int WireGuardLibrary::setAdapterLogging(void* adapter, uint32_t state)
{
    auto found = adapterOf(adapter);
    if (!found)
        return 0;
    // States 1 and 2 are both accepted but stored alike, as logging on.
    if (state > 2) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    WireGuardStore::setLogging(found->id, state != 0);
    return 1;
}

int WireGuardLibrary::getAdapterState(void* adapter, uint32_t* state)
{
    // The state comes from the store's record, as setAdapterState() last wrote it, not from the
    // kernel's link.
    auto found = adapterOf(adapter);
    if (!found)
        return 0;
    if (!state) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    *state = found->up ? 1 : 0;
    return 1;
}

int WireGuardLibrary::setAdapterState(void* adapter, uint32_t state)
{
    auto found = adapterOf(adapter);
    if (!found)
        return 0;
    if (state > 1) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    bool up = state == 1;
    // A linuxName means there is a real link to switch. Without one, the state is shown through
    // the interface table instead.
    if (!found->linuxName.empty()) {
        if (int error = LinuxLink::setUp(found->linuxName, up)) {
            SetLastError(error == ENODEV ? kFileNotFound : kGenFailure);
            return 0;
        }
        // The routes written while the link was down reach the kernel now.
        if (up) {
            HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
                for (const auto& route : NetState::routes(tx)) {
                    if (route.ifIndex == found->ifIndex)
                        LinuxLink::addRoute(found->linuxName, route);
                }
            });
        }
    } else {
        // Read and update share one transaction, so no other writer's change to the row is lost in
        // between. A missing row is passed over.
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
            if (auto interface = NetState::interfaceByIndex(tx, found->ifIndex)) {
                interface->operStatus = up ? IfOperStatusUp : IfOperStatusDown;
                NetState::updateInterface(tx, *interface);
            }
        });
    }
    // Reached only after the link was switched, so a refused change leaves the recorded state as
    // it was.
    WireGuardStore::setUp(found->id, up);
    log(0, up ? "Adapter up" : "Adapter down");
    return 1;
}

// Meant to be called twice: a null or too small buffer gets the needed size and kMoreData, the
// next call the data. The configuration can grow in between, so a caller should repeat until the
// size suffices.
int WireGuardLibrary::getConfiguration(void* adapter, void* config, uint32_t* bytes)
{
    auto found = adapterOf(adapter);
    if (!found)
        return 0;
    if (!bytes) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    std::string current;
    if (!found->linuxName.empty()) {
        Parsed parsed;
        // Asked of the device rather than the record, because counters, handshakes and endpoints
        // change while it runs.
        if (!uapiGet(found->linuxName, parsed)) {
            SetLastError(kGenFailure);
            return 0;
        }
        current = serialise(parsed);
    } else {
        // An adapter not yet configured answers with a zeroed header, which reads as an interface
        // without peers.
        current = found->config.empty() ? std::string(sizeof(Interface), '\0') : found->config;
    }
    auto size = static_cast<uint32_t>(current.size());
    // Under this fault a size query reports the bare header, as if peers had been added since; the
    // call that follows then meets kMoreData if there are any.
    if (!config && WireGuardStore::takeFault(WireGuardStore::kFaultStaleSize))
        size = sizeof(Interface);
    if (!config || *bytes < size) {
        *bytes = size;
        SetLastError(kMoreData);
        return 0;
    }
    // size still equals current.size() here: the fault changes it only for a null buffer, which
    // has already returned.
    std::memcpy(config, current.data(), size);
    *bytes = size;
    return 1;
}

int WireGuardLibrary::setConfiguration(void* adapter, const void* config, uint32_t bytes)
{
    auto found = adapterOf(adapter);
    if (!found)
        return 0;
    // Recorded before any check, so the sizes of refused configurations are kept too.
    WireGuardStore::recordConfigSize(bytes);
    if (auto code = WireGuardStore::takeFault(WireGuardStore::kFaultSetConfig)) {
        SetLastError(*code);
        return 0;
    }
    Parsed parsed;
    if (!parse(config, bytes, parsed)) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    if (!found->linuxName.empty()) {
        std::string reply = WireGuardDevice::uapi(found->linuxName, uapiSet(parsed));
        // The newline makes sure the whole value is 0. An empty reply, from a socket that could
        // not be reached, is refused here as well.
        if (reply.find("errno=0\n") == std::string::npos) {
            log(2, "Configuration refused by the device: " + reply.substr(0, reply.find('\n')));
            SetLastError(kInvalidParameter);
            return 0;
        }
    }
    // Written after the device has accepted the request, so a refusal leaves the stored
    // configuration untouched.
    WireGuardStore::setConfig(found->id, serialise(parsed));
    log(0, "Setting configuration");
    return 1;
}

} // namespace kyv::platform

/*
 * Drives WireGuard network adapters on Windows by calling procedures looked up by name in a DLL.
 * An adapter comes from SetupAdapter or OpenAdapter as a WinAdapter holding the library's handle,
 * and that handle must go back through CloseAdapter. SetConfiguration flattens an interface and
 * its peers into one contiguous buffer, and GetConfiguration reads such a buffer back and parses
 * it. Names cross the boundary as UTF-16, and a zero result from the library becomes an Error
 * carrying the last-error value. Procedures are resolved with find() before they are called, so a
 * missing export is reported as an ordinary error.
 */
#include "agent/components/sase/WireGuardNT.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::sase {
namespace {

using windowsapi::CallResult;
using windowsapi::Errno;

// Last-error value that GetConfiguration takes to mean the buffer was too small and the size has
// been updated, not that the call failed.
constexpr std::uint32_t kMoreData = 234;
// A library that keeps reporting a larger size is not waited for forever.
constexpr int kMaxConfigurationReads = 16;

// Go's UTF16PtrFromString refuses a text with a NUL inside.
Result<std::u16string> utf16(const std::string& text)
{
    // The result is passed on as a NUL-terminated string, so an embedded NUL would silently cut
    // the name short.
    if (text.find('\0') != std::string::npos) return {{}, Error::make("invalid argument")};
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = c;
        std::size_t length = 1;
        // The lead byte gives the sequence length and its own payload bits; a byte below 0xC0 is
        // taken as a whole character.
        if (c >= 0xF0) length = 4, code = c & 0x07;
        else if (c >= 0xE0) length = 3, code = c & 0x0F;
        else if (c >= 0xC0) length = 2, code = c & 0x1F;
        // Each continuation byte adds six bits. The bound on i + k keeps a sequence cut off at the
        // end of the text from reading past it; i then passes the size and the loop ends.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
        i += length;
        // Code points above 0xFFFF need a surrogate pair. For example, 0x1F600 less 0x10000 is
        // 0xF600, which gives 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return {out, {}};
}

// Reads up to the terminating NUL, so the text must be non-null and terminated; wireguardLoggingCB
// checks for null before calling.
std::string utf8(const char16_t* text)
{
    std::string out;
    for (; *text; ++text) {
        std::uint32_t code = *text;
        // Looking at text[1] stays in bounds because the current unit is not NUL, so the next one
        // is at worst the terminator. A surrogate without its partner is not combined and falls
        // through to the three-byte form.
        if (code >= 0xD800 && code < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        // The size of the code point picks one to four bytes, six bits per trailing byte. For
        // example, 0xE9 becomes 0xC3 0xA9.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// The handle is stored as an integer, with 0 meaning none, and turned back into a pointer only for
// library calls. The adapter itself is dereferenced, so it must not be null.
void* handleOf(const WinAdapter* adapter)
{
    return reinterpret_cast<void*>(adapter->Handle);
}

} // namespace

Result<bool> WinAdapter::IsUp() const
{
    // The LUID is the only key set in the otherwise zeroed row, so the adapter's LUID must be
    // filled in before this is called.
    windowsapi::MibIfRow2 row{};
    row.InterfaceLuid = LUID;
    if (Error err = windowsapi::GetIfEntry2Ex(windowsapi::MibIfEntryNormal, row))
        return {false, Error::wrap("IsUp: failed to get interface status", err)};
    return {row.OperStatus == windowsapi::IfOperStatusUp, {}};
}

// Shared test for library calls that return a handle or a boolean: anything but 0 is success, and
// lastError is then ignored. With result 0, a lastError of 5 is wrapped as the cause, while a
// lastError of 0 gives "unknown error".
Error wireguardErr(const std::string& name, std::uintptr_t result, std::uint32_t lastError)
{
    if (result != 0) return {};
    if (lastError != 0) return Error::wrap("failed to " + name, Error::of(Errno{lastError}));
    return Error::make("failed to " + name + ": unknown error");
}

AllowedIP IPNetToAllowedIP(const IPNet& network)
{
    AllowedIP out;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (network.IP.size() == 4 || (network.IP.size() == 16 && std::memcmp(network.IP.data(), mapped, 12) == 0)) {
        out.AddressFamily = windowsapi::AF_INET_WIN;
        std::memcpy(out.Address, network.IP.data() + network.IP.size() - 4, 4);
    } else {
        out.AddressFamily = windowsapi::AF_INET6_WIN;
        // The copy length is capped at 16 so that a longer address cannot overrun the Address
        // field.
        std::memcpy(out.Address, network.IP.data(), std::min<std::size_t>(network.IP.size(), 16));
    }
    out.Cidr = static_cast<std::uint8_t>(IPNet::ones(network.Mask).value_or(0));
    return out;
}

// Walks the layout that SetConfiguration writes: the interface header, then each peer followed
// directly by its own allowed IPs. The counts come from the buffer itself, so the remaining size
// is checked before every record is copied, and one record that does not fit fails the whole
// parse.
Result<std::vector<WGMPeer>> extractPeersAndAllowedIPs(const std::uint8_t* buffer, std::size_t size)
{
    if (!buffer || size == 0) return {{}, Error::make("extractPeersAndAllowedIPs: empty buffer")};
    if (size < sizeof(WireGuardInterface)) return {{}, Error::make("extractPeersAndAllowedIPs: buffer too small for the interface")};
    std::uint32_t count = 0;
    // Copied out bytewise because the caller's byte pointer promises no alignment.
    std::memcpy(&count, buffer + offsetof(WireGuardInterface, PeerCount), sizeof count);
    std::vector<WGMPeer> peers;
    std::size_t offset = sizeof(WireGuardInterface);
    for (std::uint32_t p = 0; p < count; ++p) {
        if (offset + sizeof(Peer) > size)
            return {{}, Error::make("extractPeersAndAllowedIPs: peer " + std::to_string(p) + " extends beyond the buffer")};
        WGMPeer entry;
        std::memcpy(&entry.peer, buffer + offset, sizeof(Peer));
        offset += sizeof(Peer);
        for (std::uint32_t a = 0; a < entry.peer.AllowedIPsCount; ++a) {
            if (offset + sizeof(AllowedIP) > size)
                return {{}, Error::make("extractPeersAndAllowedIPs: allowed IP " + std::to_string(a) + " of peer " + std::to_string(p) + " extends beyond the buffer")};
            AllowedIP allowed;
            std::memcpy(&allowed, buffer + offset, sizeof allowed);
            offset += sizeof(AllowedIP);
            IPNet network;
            bool v4 = allowed.AddressFamily == windowsapi::AF_INET_WIN;
            unsigned bits = v4 ? 32 : 128;
            network.IP.assign(allowed.Address, allowed.Address + (v4 ? 4 : 16));
            // A prefix too long for its family, such as 40 on an IPv4 entry, leaves Mask empty;
            // the network is still kept in the list.
            if (allowed.Cidr <= bits) network.Mask = IPNet::CIDRMask(allowed.Cidr, bits);
            entry.AllowedIPs.push_back(std::move(network));
        }
        peers.push_back(std::move(entry));
    }
    return {std::move(peers), {}};
}

// Log callback that takes its arguments as pointer-sized integers; the middle one is unused. The
// text is converted to a UTF-8 copy before it is logged, so nothing keeps the library's pointer
// after the return.
std::uintptr_t wireguardLoggingCB(std::uintptr_t level, std::uintptr_t, std::uintptr_t message)
{
    if (message == 0) {
        logger::error("wireguard log: received nil log line pointer");
        return 0;
    }
    std::string text = utf8(reinterpret_cast<const char16_t*>(message));
    // The library passes a 32-bit level; the rest of the register is not its.
    switch (static_cast<std::uint32_t>(level)) {
    case WireguardLogInfo:
        logger::info("wireguard log", {{"msg", text}});
        break;
    case WireguardLogWarn:
        logger::warn("wireguard log", {{"msg", text}});
        break;
    case WireguardLogErr:
        logger::error("wireguard log", {{"msg", text}});
        break;
    // An unrecognised level is reported, and the message is still logged as a warning so that it
    // is not lost.
    default:
        logger::warn("wireguard log: unknown level", {{"level", static_cast<std::uint64_t>(static_cast<std::uint32_t>(level))}});
        logger::warn("wireguard log", {{"msg", text}});
        break;
    }
    return 0;
}

// Ties each procedure to the DLL by its export name. No failure is reported from here; it surfaces
// from find() in the method that needs the procedure. The sleep is held as a function member and
// paces the LUID polling in SetupAdapter.
WireGuardNT::WireGuardNT()
    : m_dll(kLibraryPath),
      m_createAdapter(m_dll, "WireGuardCreateAdapter"),
      m_closeAdapter(m_dll, "WireGuardCloseAdapter"),
      m_openAdapter(m_dll, "WireGuardOpenAdapter"),
      m_getAdapterLuid(m_dll, "WireGuardGetAdapterLUID"),
      m_setConfiguration(m_dll, "WireGuardSetConfiguration"),
      m_getConfiguration(m_dll, "WireGuardGetConfiguration"),
      m_setAdapterState(m_dll, "WireGuardSetAdapterState"),
      m_getAdapterState(m_dll, "WireGuardGetAdapterState"),
      m_setLogger(m_dll, "WireGuardSetLogger"),
      m_setAdapterLogging(m_dll, "WireGuardSetAdapterLogging"),
      m_sleep([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); })
{
}

// Creates an adapter and returns it only once its handle, LUID and interface index are all known.
// The caller then owns the handle and must release it with CloseAdapter.
Result<WinAdapter> WireGuardNT::SetupAdapter(const std::string& name, const std::string& tunnelType, const windowsapi::Guid& guid)
{
    auto wideName = utf16(name);
    if (wideName.err) return {{}, Error::wrap("SetupAdapter: failed to convert adapter name", wideName.err)};
    auto wideType = utf16(tunnelType);
    if (wideType.err) return {{}, Error::wrap("SetupAdapter: failed to convert tunnel type", wideType.err)};
    if (Error err = m_createAdapter.find()) return {{}, Error::wrap("SetupAdapter", err)};
    // Resolved before the adapter is created, so a missing export fails while there is still
    // nothing to clean up.
    if (Error err = m_getAdapterLuid.find()) return {{}, Error::wrap("SetupAdapter", err)};
    CallResult created = m_createAdapter.call<void*(const char16_t*, const char16_t*, const windowsapi::Guid*)>(
        wideName.value.c_str(), wideType.value.c_str(), &guid);
    if (Error err = wireguardErr("SetupAdapter", created.r1, created.lastError)) return {{}, err};

    // The two zeros are the LUID and the interface index; the steps below treat 0 as "not found
    // yet".
    WinAdapter adapter{name, created.r1, 0, guid, 0, "WireGuardNT", tunnelType};
    // An adapter that cannot be completed is closed, so the name and GUID are free for the next attempt.
    auto abandon = [&](Error err) -> Result<WinAdapter> {
        m_closeAdapter.find();
        if (adapter.Handle) m_closeAdapter.call<void(void*)>(handleOf(&adapter));
        return {{}, err};
    };
    // The LUID may not be available straight after creation, so it is asked for up to
    // kLuidQuestions times with a pause after each empty answer. The first non-zero value ends the
    // loop.
    for (int question = 0; question < kLuidQuestions && adapter.LUID == 0; ++question) {
        m_getAdapterLuid.call<void(void*, std::uint64_t*)>(handleOf(&adapter), &adapter.LUID);
        if (adapter.LUID == 0) m_sleep(kLuidWait);
    }
    if (adapter.LUID == 0) return abandon(Error::make("SetupAdapter: failed to get adapter LUID"));

    auto list = windowsapi::GetAdapterAddresses();
    if (list.err) return abandon(Error::wrap("SetupAdapter: failed to get adapter addresses", list.err));
    // The LUID links the library's adapter to the system's interface list, which supplies the
    // index.
    for (const auto* entry = list.value.first(); entry; entry = entry->Next) {
        if (entry->Luid == adapter.LUID) {
            adapter.InterfaceIndex = entry->IfIndex;
            break;
        }
    }
    if (adapter.InterfaceIndex == 0) return abandon(Error::make("SetupAdapter: failed to find interface index for adapter"));
    return {adapter, {}};
}

// Attaches to an existing adapter by name. GUID, interface index and tunnel type stay empty in the
// result, since only the handle and LUID are queried.
Result<WinAdapter> WireGuardNT::OpenAdapter(const std::string& name)
{
    auto wideName = utf16(name);
    if (wideName.err) return {{}, Error::wrap("OpenAdapter: failed to convert adapter name", wideName.err)};
    if (Error err = m_openAdapter.find()) return {{}, Error::wrap("OpenAdapter", err)};
    CallResult opened = m_openAdapter.call<void*(const char16_t*)>(wideName.value.c_str());
    if (Error err = wireguardErr("OpenAdapter", opened.r1, opened.lastError)) return {{}, err};
    WinAdapter adapter{name, opened.r1, 0, {}, 0, "WireGuardNT", ""};
    if (Error err = m_getAdapterLuid.find()) {
        // The handle is already open at this point and the caller gets no adapter back, so it has
        // to be closed here.
        CloseAdapter(&adapter);
        return {{}, Error::wrap("OpenAdapter", err)};
    }
    m_getAdapterLuid.call<void(void*, std::uint64_t*)>(handleOf(&adapter), &adapter.LUID);
    return {adapter, {}};
}

// Proves a handle usable by asking the library for the adapter's state and discarding the answer.
// GetAdapterState must therefore not call this method, or the two would recurse without end.
Error WireGuardNT::validateAdapterHandle(WinAdapter* adapter)
{
    if (!adapter) return Error::make("validateAdapterHandle: invalid adapter: adapter is nil");
    if (adapter->Handle == 0) return Error::make("validateAdapterHandle: invalid adapter handle: handle is 0");
    auto state = GetAdapterState(adapter);
    if (state.err) return Error::wrap("validateAdapterHandle: adapter handle validation failed", state.err);
    return {};
}

Error WireGuardNT::CloseAdapter(WinAdapter* adapter)
{
    // A null or already closed adapter counts as success, so closing the same object twice is
    // harmless.
    if (!adapter || adapter->Handle == 0) return {};
    // A failed check only prints a warning, because giving up here would leave the handle open.
    if (Error err = validateAdapterHandle(adapter))
        std::printf("Warning: handle validation failed during deletion: %s - attempting to close anyway\n", err.text().c_str());
    if (Error err = m_closeAdapter.find()) return Error::wrap("CloseAdapter", err);
    m_closeAdapter.call<void(void*)>(handleOf(adapter));
    // Zeroing makes later calls on this object fail validation instead of using a released handle.
    // Copies of the WinAdapter still hold the old value and must not be used.
    adapter->Handle = 0;
    return {};
}

// Packs the interface and peers into a single block and hands it to the library. The adapter is
// validated first, which also covers null, and a configuration whose flags lack the private key is
// refused before any buffer is built.
Error WireGuardNT::SetConfiguration(WinAdapter* adapter, const WireGuardInterface* interface, const std::vector<WGMPeer>& peers)
{
    if (Error err = validateAdapterHandle(adapter)) return Error::wrap("SetConfiguration: invalid adapter handle", err);
    if (!interface) return Error::make("SetConfiguration: config cannot be nil");
    if (!(interface->Flags & InterfaceHasPrivateKey)) return Error::make("SetConfiguration: private key is required");
    if (Error err = m_setConfiguration.find()) return Error::wrap("SetConfiguration", err);

    WireGuardInterface head = *interface;
    // Counts are taken from the vectors and written into local copies, so whatever the caller put
    // in PeerCount or AllowedIPsCount is overridden and the caller's structures stay unchanged.
    head.PeerCount = static_cast<std::uint32_t>(peers.size());
    std::size_t networks = 0;
    for (const auto& peer : peers) networks += peer.AllowedIPs.size();
    // Must match exactly what the loops below write. Two peers with one and three networks need
    // the header, two Peer records and four AllowedIP records.
    std::size_t size = sizeof(WireGuardInterface) + sizeof(Peer) * peers.size() + sizeof(AllowedIP) * networks;
    // Allocated as 64-bit words to give the block 8-byte alignment; adding 7 rounds up, so 81
    // bytes take 11 words.
    std::vector<std::uint64_t> storage((size + 7) / 8);
    auto* buffer = reinterpret_cast<std::uint8_t*>(storage.data());
    std::memcpy(buffer, &head, sizeof head);
    std::size_t offset = sizeof head;
    for (const auto& entry : peers) {
        Peer peer = entry.peer;
        peer.AllowedIPsCount = static_cast<std::uint32_t>(entry.AllowedIPs.size());
        // Makes the list sent here replace the peer's existing allowed IPs rather than add to
        // them.
        peer.Flags |= PeerReplaceAllowedIPs;
        std::memcpy(buffer + offset, &peer, sizeof peer);
        offset += sizeof peer;
        for (const auto& network : entry.AllowedIPs) {
            AllowedIP allowed = IPNetToAllowedIP(network);
            std::memcpy(buffer + offset, &allowed, sizeof allowed);
            offset += sizeof allowed;
        }
    }
    CallResult result = m_setConfiguration.call<std::int32_t(void*, const void*, std::uint32_t)>(
        handleOf(adapter), buffer, static_cast<std::uint32_t>(size));
    // The buffer held the private key.
    std::memset(buffer, 0, size);
    // The outcome was captured in result right after the call, so clearing the buffer cannot
    // disturb the reported error.
    return wireguardErr("SetConfiguration", result.r1, result.lastError);
}

// Asks for the size first, then reads into a buffer of that size, growing it for as long as the
// library reports more data.
Result<WireGuardNT::Configuration> WireGuardNT::GetConfiguration(WinAdapter* adapter)
{
    if (Error err = validateAdapterHandle(adapter)) return {{}, Error::wrap("GetConfiguration: invalid adapter handle", err)};
    if (Error err = m_getConfiguration.find()) return {{}, Error::wrap("GetConfiguration", err)};
    using Fn = std::int32_t(void*, void*, std::uint32_t*);
    std::uint32_t size = 0;
    CallResult probe = m_getConfiguration.call<Fn>(handleOf(adapter), nullptr, &size);
    // With a null buffer, both plain success and "more data" are expected answers; the useful
    // output is the size.
    if (probe.r1 != 1 && !(probe.r1 == 0 && probe.lastError == kMoreData))
        return {{}, wireguardErr("GetConfiguration", probe.r1, probe.lastError)};
    if (size == 0) return {{}, Error::make("GetConfiguration: the library reported a configuration of 0 bytes")};
    std::vector<std::uint64_t> storage;
    for (int read = 0;; ++read) {
        if (read == kMaxConfigurationReads)
            return {{}, Error::make("GetConfiguration: the configuration kept growing while it was read")};
        // The size is both input and output: a "more data" answer raises it, so the buffer is
        // sized anew on each pass, before the next read.
        storage.assign((size + 7) / 8, 0);
        CallResult result = m_getConfiguration.call<Fn>(handleOf(adapter), storage.data(), &size);
        if (result.r1 != 0) break;
        if (result.lastError != kMoreData) return {{}, wireguardErr("GetConfiguration", result.r1, result.lastError)};
    }
    const auto* buffer = reinterpret_cast<const std::uint8_t*>(storage.data());
    auto peers = extractPeersAndAllowedIPs(buffer, size);
    if (peers.err) return {{}, Error::wrap("GetConfiguration: failed to extract peers", peers.err)};
    Configuration out;
    // The header copy stays in bounds because extractPeersAndAllowedIPs has already rejected a
    // buffer shorter than the interface.
    std::memcpy(&out.interface, buffer, sizeof out.interface);
    out.peers = std::move(peers.value);
    return {std::move(out), {}};
}

// Requests the state and then checks it independently through IsUp, so success means the system's
// interface status agrees. IsUp looks the interface up by LUID, so the adapter needs a valid one.
Error WireGuardNT::SetAdapterState(WinAdapter* adapter, AdapterState state)
{
    if (Error err = validateAdapterHandle(adapter)) return Error::wrap("SetAdapterState: invalid adapter handle", err);
    if (Error err = m_setAdapterState.find()) return Error::wrap("SetAdapterState", err);
    CallResult result = m_setAdapterState.call<std::int32_t(void*, std::uint32_t)>(handleOf(adapter), state);
    if (Error err = wireguardErr("SetAdapterState", result.r1, result.lastError)) return err;
    auto up = adapter->IsUp();
    if (up.err) return Error::wrap("SetAdapterState: failed to verify adapter state", up.err);
    bool wanted = state == AdapterStateUp;
    if (wanted != up.value)
        return Error::make(std::string("SetAdapterState: adapter state mismatch: expected up=") + (wanted ? "true" : "false") +
                           ", got up=" + (up.value ? "true" : "false"));
    return {};
}

// Does not check the adapter for null or a zero handle; validateAdapterHandle does that before
// calling here. On error the returned value is AdapterStateDown, so err must be looked at first.
Result<AdapterState> WireGuardNT::GetAdapterState(WinAdapter* adapter)
{
    if (Error err = m_getAdapterState.find()) return {AdapterStateDown, Error::wrap("GetAdapterState", err)};
    std::uint32_t state = 0;
    CallResult result = m_getAdapterState.call<std::int32_t(void*, std::uint32_t*)>(handleOf(adapter), &state);
    if (Error err = wireguardErr("GetAdapterState", result.r1, result.lastError)) return {AdapterStateDown, err};
    return {static_cast<AdapterState>(state), {}};
}

// Applies to the library rather than to one adapter. The procedure returns nothing, so the only
// error reported is a missing export.
Error WireGuardNT::SetLogger(WireguardLoggingFunc callback)
{
    if (Error err = m_setLogger.find()) return Error::wrap("SetLogger", err);
    m_setLogger.call<void(WireguardLoggingFunc)>(callback);
    return {};
}

// Does not go through validateAdapterHandle, so the caller must pass a non-null adapter with an
// open handle.
Error WireGuardNT::SetAdapterLogging(WinAdapter* adapter, WireguardAdapterLogState state)
{
    if (Error err = m_setAdapterLogging.find()) return Error::wrap("SetAdapterLogging", err);
    CallResult result = m_setAdapterLogging.call<std::int32_t(void*, std::uint32_t)>(handleOf(adapter), state);
    return wireguardErr("SetAdapterLogging", result.r1, result.lastError);
}

} // namespace kyv::agent::sase

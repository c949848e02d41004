// The Wintun adapter "KYV Adapter" that OpenVPN runs its tunnel on: the
// library, opening or making the adapter with its stored GUID, removing it,
// and finding stray copies of it.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"
#include "corelib/VTString.h"
#include "platform/dll/SystemLibraries.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"
#include "platform/net/IpHelperTypes.h"
#include "platform/dll/LastError.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using kyv::platform::IpHelper;
using kyv::platform::SystemLibraries;

namespace {

// Loads the Wintun library once, then opens, creates and deletes adapters in the KYV pool through
// function pointers kept in g_entries. ensureWintunAdapter is the way in: it tries a plain open or
// create, and after error 183 clears stray copies and tries again. removeTunAdapter is its
// counterpart. Both hold m_wintunMutex while they work on adapters and share
// m_bWintunAdapterReady; the helpers they call do not lock it and rely on them. g_entriesMutex
// guards only the pointer table.
constexpr const char* kAdapterName = "KYV Adapter";
constexpr const char16_t* kAdapterName16 = u"KYV Adapter";
constexpr const char16_t* kPool = u"KYV";
constexpr const char* kDescription = "KYV Tunnel";
constexpr const char* kGuidSetting = "tunadapterGUID";
// The Windows error for an object that already exists; ensureWintunAdapter goes on to its retries
// only for this one.
constexpr uint32_t kAlreadyExists = 183;

// Passed to the library by pointer, so the order and widths of the fields must stay those of the
// Windows GUID.
struct WintunGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

using CreateAdapterFn = void* (*)(const char16_t*, const char16_t*, const WintunGuid*, int*);
using OpenAdapterFn = void* (*)(const char16_t*, const char16_t*);
using DeleteAdapterFn = int (*)(void*, int, int*);
using FreeAdapterFn = void (*)(void*);

// The library's entry points, one set for the process, in the order they
// are resolved.
constexpr std::array<const char*, 18> kEntryNames = {
    "WintunCreateAdapter", "WintunDeleteAdapter", "WintunDeletePoolDriver", "WintunEnumAdapters",
    "WintunFreeAdapter", "WintunOpenAdapter", "WintunGetAdapterLUID", "WintunGetAdapterName",
    "WintunSetAdapterName", "WintunGetRunningDriverVersion", "WintunSetLogger", "WintunStartSession",
    "WintunEndSession", "WintunGetReadWaitEvent", "WintunReceivePacket", "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket", "WintunSendPacket"};
// Has the same index as kEntryNames; a slot is null until getWinTunDLL resolves its name.
std::array<void*, 18> g_entries{};
std::mutex g_entriesMutex;

// Gives null for an unknown or unresolved name, so callers test the pointer before using it.
// Nothing checks that Fn fits the name: a wrong alias would compile and call the function with the
// wrong arguments.
template <typename Fn>
Fn entry(const char* name)
{
    std::lock_guard lock(g_entriesMutex);
    for (size_t i = 0; i < kEntryNames.size(); ++i) {
        if (std::string_view(kEntryNames[i]) == name)
            return reinterpret_cast<Fn>(g_entries[i]);
    }
    return nullptr;
}

// Widens byte by byte, which is right for ASCII text only.
std::u16string widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// A version-4 GUID in its braced lower-case text form.
std::string newGuidText()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return "";
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the terminating zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// With or without braces; a text that is no GUID gives the all-zero GUID.
WintunGuid parseGuid(const std::string& text)
{
    WintunGuid guid{};
    unsigned int d[11];
    const char* start = !text.empty() && text[0] == '{' ? text.c_str() + 1 : text.c_str();
    // All 11 fields must be read. In {01234567-89ab-4cde-8f01-23456789abcd} the first three become
    // Data1 to Data3, and the pairs 8f, 01, 23 and on fill Data4; the closing brace is not looked
    // at.
    if (std::sscanf(start, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7],
                    &d[8], &d[9], &d[10]) != 11)
        return guid;
    guid.Data1 = d[0];
    guid.Data2 = static_cast<uint16_t>(d[1]);
    guid.Data3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(d[3 + i]);
    return guid;
}

// KYV Adapter 2 with KYV Tunnel in its description is a stray copy; KYV Adapter itself is not, so
// the copies can be deleted without touching the real one.
bool isStrayCopy(const std::string& name, const std::string& description)
{
    return name.find(kAdapterName) != std::string::npos && name != kAdapterName && description.find(kDescription) != std::string::npos;
}

} // namespace

const void* VTVPNConn::getWinTunDLL()
{
    if (m_hWintunDll)
        return m_hWintunDll;
    const std::u16string path = widen(kWintunLibrary);
    const void* module = SystemLibraries::LoadLibraryExW(path.c_str(), nullptr, 0);
    if (!module) {
        m_bWintunFailed = true;
        KYV_LOG(LOG_ERROR, "Failed to create adapter, cannot load wintun.dll" + std::to_string(kyv::platform::LastError::get()));
        return nullptr;
    }
    KYV_LOG(LOG_INFO, std::string("getWinTunDLL: GetModuleFileName path: ") + kWintunLibrary);
    m_hWintunDll = module;
    size_t resolved = 0;
    {
        std::lock_guard lock(g_entriesMutex);
        // Stops at the first name the library lacks, which leaves that entry and the later ones
        // null. The module is returned all the same, and callers notice a missing function through
        // entry.
        for (; resolved < kEntryNames.size(); ++resolved) {
            void* address = SystemLibraries::GetProcAddress(module, kEntryNames[resolved]);
            if (!address)
                break;
            g_entries[resolved] = address;
        }
    }
    if (resolved == kEntryNames.size())
        KYV_LOG(LOG_DEBUG, "initialized wintun.dll");
    m_bWintunFailed = false;
    return module;
}

// newGuid matters only if the adapter cannot be opened. With false the stored GUID is used again,
// so a rebuilt adapter keeps its identity; a new one is made and saved if none is stored or
// newGuid is true.
bool VTVPNConn::openOrCreateWintun(bool newGuid)
{
    auto open = entry<OpenAdapterFn>("WintunOpenAdapter");
    auto create = entry<CreateAdapterFn>("WintunCreateAdapter");
    auto release = entry<FreeAdapterFn>("WintunFreeAdapter");
    if (!open || !create || !release)
        return false;
    void* adapter = open(kPool, kAdapterName16);
    if (!adapter) {
        std::string guidText = newGuid ? "" : VTSettings::getSetting(kGuidSetting);
        if (guidText.empty()) {
            guidText = newGuidText();
            VTSettings::saveSetting(kGuidSetting, guidText);
        }
        const WintunGuid guid = parseGuid(guidText);
        KYV_LOG(LOG_DEBUG, "creating new tun adapter");
        adapter = create(kPool, kAdapterName16, &guid, nullptr);
        if (!adapter)
            return false;
    }
    // Gives back just the handle; the adapter stays for OpenVPN to use.
    release(adapter);
    return true;
}

bool VTVPNConn::ensureWintunAdapter()
{
    if (m_bWintunAdapterReady) {
        KYV_LOG(LOG_DEBUG, std::string(kAdapterName) + " already exists, not rebuilding");
        return true;
    }
    {
        std::unique_lock lock(m_wintunMutex);
        // Checked again under the lock, as another thread may have built the adapter while this
        // one waited.
        if (m_bWintunAdapterReady) {
            KYV_LOG(LOG_DEBUG, std::string(kAdapterName) + " already exists, someone else built it?");
            return true;
        }
        if (!getWinTunDLL()) {
            KYV_LOG(LOG_DEBUG, "could not load wintun.dll");
            return false;
        }
        KYV_LOG(LOG_DEBUG, "getting tun adapter");
        if (!entry<OpenAdapterFn>("WintunOpenAdapter")) {
            KYV_LOG(LOG_ERROR, "WintunOpenAdapter is null");
            return false;
        }
        if (openOrCreateWintun(false)) {
            m_bWintunAdapterReady = true;
        } else {
            // Read before the unlock and the log call, since either could change the thread's last
            // error.
            const uint32_t error = kyv::platform::LastError::get();
            lock.unlock();
            KYV_LOG(LOG_ERROR, "Failed to create adapter " + std::to_string(error));
            if (error != kAlreadyExists)
                return false;
        }
    }
    if (m_bWintunAdapterReady) {
        pauseFor(m_ovpnWaits.wintunSettle);
        return true;
    }

    // The adapter exists but cannot be opened: stray copies may hold it.
    pauseFor(m_ovpnWaits.wintunRetryPause);
    {
        std::lock_guard lock(m_wintunMutex);
        if (m_bWintunAdapterReady)
            return true;
        auto open = entry<OpenAdapterFn>("WintunOpenAdapter");
        auto release = entry<FreeAdapterFn>("WintunFreeAdapter");
        // The mutex stays held through all attempts and the pauses between them. Each attempt
        // opens the adapter first; if that fails and there are two or more stray copies, say KYV
        // Adapter 2 and KYV Adapter 3, they are deleted and the adapter is made with a new GUID.
        // With fewer copies it is just opened once more.
        for (int attempt = 0; attempt < m_ovpnWaits.wintunAttempts && open && release; ++attempt) {
            void* adapter = open(kPool, kAdapterName16);
            if (!adapter) {
                const auto copies = duplicateWinTuns();
                bool made = false;
                if (copies.size() >= 2) {
                    KYV_LOG(LOG_ERROR, "found many wintun adapters");
                    for (const auto& name : copies) {
                        KYV_LOG(LOG_DEBUG, "trying to delete duplicate WinTUN " + name);
                        deleteWintunAdapter(true, name);
                    }
                    made = openOrCreateWintun(true);
                }
                // If copies were deleted but the rebuild failed, adapter stays null and the next
                // attempt starts over.
                if (made || copies.size() < 2)
                    adapter = open(kPool, kAdapterName16);
            }
            if (adapter) {
                release(adapter);
                m_bWintunAdapterReady = true;
                break;
            }
            KYV_LOG(LOG_ERROR, "Still trying to get TUN adapter but failed 183");
            std::this_thread::sleep_for(m_ovpnWaits.wintunAttemptPause);
        }
    }
    if (m_bWintunAdapterReady) {
        pauseFor(m_ovpnWaits.wintunSettle);
        return true;
    }
    KYV_LOG(LOG_ERROR, "Failed to create adapter, tried again to open it but failed " + std::to_string(kyv::platform::LastError::get()));
    startBrokenAdapterRemoval();
    return false;
}

void VTVPNConn::removeTunAdapter(bool broken)
{
    std::lock_guard lock(m_wintunMutex);
    // Without the stored GUID the next openOrCreateWintun cannot take up the broken adapter's
    // identity again.
    if (broken) {
        KYV_LOG(LOG_DEBUG, "previous TUN adapter was broken, removing GUID so a new one will be created");
        VTSettings::deleteSetting(kGuidSetting);
    }
    // A broken adapter is removed even though the flag is false, because ensureWintunAdapter sets
    // it only after a successful open or create.
    if (!m_bWintunAdapterReady && !broken) {
        KYV_LOG(LOG_DEBUG, "no tun adapter exists");
        return;
    }
    deleteWintunAdapter(broken, kAdapterName);
    const auto copies = duplicateWinTuns();
    if (copies.size() >= 2) {
        for (const auto& name : copies) {
            KYV_LOG(LOG_DEBUG, "trying to delete duplicate WinTUN " + name);
            deleteWintunAdapter(true, name);
        }
    }
    KYV_LOG(LOG_DEBUG, "deleted tun adapter");
    m_bWintunAdapterReady = false;
}

void VTVPNConn::deleteWintunAdapter(bool forceCloseSessions, const std::string& name)
{
    if (!getWinTunDLL()) {
        KYV_LOG(LOG_DEBUG, "could not load wintun.dll");
        return;
    }
    auto open = entry<OpenAdapterFn>("WintunOpenAdapter");
    auto remove = entry<DeleteAdapterFn>("WintunDeleteAdapter");
    auto release = entry<FreeAdapterFn>("WintunFreeAdapter");
    if (!open || !remove || !release) {
        KYV_LOG(LOG_DEBUG, "no tun adapter exists with name " + name);
        return;
    }
    const std::u16string wide = widen(name);
    void* adapter = open(kPool, wide.c_str());
    if (!adapter) {
        KYV_LOG(LOG_DEBUG, "no tun adapter exists with name " + name);
        return;
    }
    // The handle must still be freed after the delete. Sessions are closed by force for broken
    // adapters and stray copies, which may still have one open.
    remove(adapter, forceCloseSessions ? 1 : 0, nullptr);
    release(adapter);
    KYV_LOG(LOG_DEBUG, "deleted tun adapter " + name);
}

std::vector<std::string> VTVPNConn::duplicateWinTuns()
{
    using namespace kyv::platform;
    // This table only feeds the log and adds nothing to the result. Windows allocates it, so
    // FreeMibTable has to give it back.
    MIB_IF_TABLE2* table = nullptr;
    if (IpHelper::GetIfTable2(&table) == 0 && table) {
        for (uint32_t i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& row = table->Table[i];
            const std::string alias = VTString::toUtf8(row.Alias);
            if (alias.find(kAdapterName) != std::string::npos && alias != kAdapterName && row.OperStatus == 6)
                KYV_LOG(LOG_DEBUG, "duplicateWinTuns found super hidden adapter: " + alias + " " + VTString::toUtf8(row.Description) + " " + row.InterfaceGuid);
        }
        IpHelper::FreeMibTable(table);
    }

    std::vector<std::string> copies;
    const uint32_t flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER;
    // A sizing call without a buffer: 111 is the expected answer and comes with the size; any
    // other leaves nothing to read.
    uint32_t size = 0;
    if (IpHelper::GetAdaptersAddresses(0, flags, nullptr, nullptr, &size) != 111)
        return copies;
    // 64-bit elements align the structures, and the extra one covers the remainder: 1001 bytes
    // give 126 elements, which hold 1008.
    std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // The adapter list may have grown since the sizing call; this then fails and the result is
    // empty, as if there were no copies.
    const uint32_t result = IpHelper::GetAdaptersAddresses(0, flags, nullptr, adapters, &size);
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(result));
        return copies;
    }
    for (auto* adapter = adapters; adapter; adapter = adapter->Next) {
        const std::string description = AnsiCodePage::fromWide(adapter->Description ? adapter->Description : u"", 1023);
        const std::string name = AnsiCodePage::fromWide(adapter->FriendlyName ? adapter->FriendlyName : u"", 1023);
        if (isStrayCopy(name, description)) {
            KYV_LOG(LOG_DEBUG, "duplicateWinTuns found one of ours: " + name + " " + description);
            copies.push_back(name);
        }
    }
    return copies;
}

// The pool form of the Wintun library's published C procedures, over the
// simulated host's adapters (WintunStore). Packet sessions are not
// simulated: their procedures fail loudly.
#include "platform/wintun/WintunStore.h"

#include <cstdint>
#include <cstdio>
#include <string>

// kernel32's, lent by the program that loaded the library.
extern "C" void SetLastError(uint32_t code);

using kyv::platform::WintunStore;

namespace {

// Win32 error codes, given to SetLastError beside a null or zero return.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidParameter = 87;
// The longest adapter name, with its terminating NUL.
constexpr size_t kMaxAdapterName = 128;

// Callers pass a pointer to their own GUID, so the fields must keep its 16-byte layout.
struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// What a handle names; freeing it leaves the adapter.
struct Adapter {
    // The adapter is looked up by this id at each use, so a handle sees later renames and may
    // outlive its adapter, in which case look-ups find nothing.
    int64_t id;
};

// Null gives an empty string. Each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair
// gives two.
std::string narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::string guidText(const Guid& guid)
{
    // Two braces, four dashes and 32 digits make 38 characters, plus the NUL.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    return text;
}

// Returns null so that procedures with a void* result can pass it on directly; the others call it
// for the message and the error code.
void* unsupported(const char* procedure)
{
    std::fprintf(stderr, "stand-in: unrecognised call %s (wintun.dll sessions are not simulated)\n", procedure);
    SetLastError(kNotSupported);
    return nullptr;
}

// The caller owns the handle until WintunFreeAdapter. Opening an adapter twice gives two handles,
// each to be freed.
void* handleFor(int64_t id)
{
    return new Adapter{id};
}

} // namespace

extern "C" {

using EnumCallback = int (*)(void* adapter, intptr_t param);
using Logger = void (*)(int level, const char16_t* message);

void* WintunCreateAdapter(const char16_t* pool, const char16_t* name, const Guid* requestedGuid, int* rebootRequired)
{
    // Cleared before the checks, so the caller's flag is set on the failure paths too.
    if (rebootRequired)
        *rebootRequired = 0;
    if (!pool || !*pool || !name || !*name) {
        SetLastError(kInvalidParameter);
        return nullptr;
    }
    WintunStore::Adapter adapter;
    adapter.pool = narrow(pool);
    adapter.name = narrow(name);
    adapter.guid = guidText(requestedGuid ? *requestedGuid : Guid{});
    // Zero means success, and then adapter.id holds the new row's id for the handle; any other
    // code becomes the last error.
    if (const uint32_t code = WintunStore::create(adapter)) {
        SetLastError(code);
        return nullptr;
    }
    SetLastError(0);
    return handleFor(adapter.id);
}

void* WintunOpenAdapter(const char16_t* pool, const char16_t* name)
{
    // A null pool or name is reported like an adapter that does not exist.
    auto found = pool && name ? WintunStore::findByName(narrow(pool), narrow(name)) : std::nullopt;
    if (!found) {
        SetLastError(kFileNotFound);
        return nullptr;
    }
    SetLastError(0);
    return handleFor(found->id);
}

int WintunDeleteAdapter(void* adapter, int /*forceCloseSessions*/, int* rebootRequired)
{
    if (rebootRequired)
        *rebootRequired = 0;
    if (!adapter) {
        SetLastError(kInvalidHandle);
        return 0;
    }
    // This removes the stored adapter but not the handle, which still has to be freed. An adapter
    // that is already gone also gives 1.
    WintunStore::remove(static_cast<Adapter*>(adapter)->id);
    return 1;
}

int WintunDeletePoolDriver(const char16_t* pool, int* rebootRequired)
{
    if (rebootRequired)
        *rebootRequired = 0;
    const std::string name = narrow(pool);
    // all returns its own list, so removing adapters inside the loop does not disturb it. The pool
    // must match exactly, case included.
    for (const auto& adapter : WintunStore::all()) {
        if (adapter.pool == name)
            WintunStore::remove(adapter.id);
    }
    return 1;
}

int WintunEnumAdapters(const char16_t* pool, EnumCallback callback, intptr_t param)
{
    if (!callback) {
        SetLastError(kInvalidParameter);
        return 0;
    }
    const std::string name = narrow(pool);
    for (const auto& adapter : WintunStore::all()) {
        if (adapter.pool != name)
            continue;
        // The handle lives on the stack for one call, so the callback must neither keep nor free
        // it; WintunOpenAdapter gives one that lasts.
        Adapter handle{adapter.id};
        // A zero from the callback stops the enumeration, which still returns 1.
        if (!callback(&handle, param))
            break;
    }
    return 1;
}

void WintunFreeAdapter(void* adapter)
{
    // A null handle is allowed, as delete ignores it.
    delete static_cast<Adapter*>(adapter);
}

void WintunGetAdapterLUID(void* adapter, uint64_t* luid)
{
    // With no return value to report failure, a null handle or a removed adapter yields a LUID of
    // 0.
    auto found = adapter ? WintunStore::find(static_cast<Adapter*>(adapter)->id) : std::nullopt;
    if (luid)
        *luid = found ? found->luid : 0;
}

int WintunGetAdapterName(void* adapter, char16_t* name)
{
    auto found = adapter ? WintunStore::find(static_cast<Adapter*>(adapter)->id) : std::nullopt;
    if (!found || !name) {
        SetLastError(kInvalidHandle);
        return 0;
    }
    // Writes at most 127 characters and the NUL, so the caller's buffer needs room for 128; a
    // longer name is cut.
    size_t i = 0;
    for (; i + 1 < kMaxAdapterName && i < found->name.size(); ++i)
        name[i] = static_cast<unsigned char>(found->name[i]);
    name[i] = 0;
    return 1;
}

int WintunSetAdapterName(void* adapter, const char16_t* name)
{
    // An unknown id, a null handle and a null name all end in the same error.
    if (!adapter || !name || !WintunStore::rename(static_cast<Adapter*>(adapter)->id, narrow(name))) {
        SetLastError(kInvalidHandle);
        return 0;
    }
    return 1;
}

// The major number sits in the high 16 bits and the minor in the low ones, so 0x000D reads as 0
// and 13.
uint32_t WintunGetRunningDriverVersion()
{
    // 0.13, the last driver of the pool form.
    return 0x000D;
}

// Accepts the logger and drops it; the message from unsupported goes to stderr.
void WintunSetLogger(Logger) { }

void* WintunStartSession(void*, uint32_t)
{
    return unsupported("WintunStartSession");
}

void WintunEndSession(void*)
{
    // There is no result to carry the failure, so the stderr line and the last error are its
    // signs.
    unsupported("WintunEndSession");
}

void* WintunGetReadWaitEvent(void*)
{
    return unsupported("WintunGetReadWaitEvent");
}

uint8_t* WintunReceivePacket(void*, uint32_t*)
{
    unsupported("WintunReceivePacket");
    // A separate null, because C++ does not convert the void* from unsupported to uint8_t*
    // implicitly.
    return nullptr;
}

void WintunReleaseReceivePacket(void*, const uint8_t*)
{
    unsupported("WintunReleaseReceivePacket");
}

uint8_t* WintunAllocateSendPacket(void*, uint32_t)
{
    unsupported("WintunAllocateSendPacket");
    return nullptr;
}

void WintunSendPacket(void*, const uint8_t*)
{
    // The packet is dropped; the caller can tell from the last error.
    unsupported("WintunSendPacket");
}

} // extern "C"

/*
 * Simulates the device information sets of setupapi over the shared DeviceTree.
 * SetupDiGetClassDevsW copies the matching devices into a DeviceSet and hands out its address as
 * the handle; the other set procedures accept only handles still listed in g_sets. Removing a
 * device takes two calls in order: the removal parameters are stored for it in the set, then the
 * class installer checks for them and changes the shared tree. The SetupDi procedures report
 * failure through the last error, while CM_Get_DevNode_Status returns its code.
 */
#include "platform/dll/SetupapiExports.h"

#include "platform/devices/DeviceTree.h"
#include "platform/dll/LastError.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kyv::platform {
namespace {

using L = SystemLibraries;

// The setup class of network adapters.
constexpr const char* kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr uint32_t DIGCF_PRESENT = 0x2;
constexpr uint32_t DIGCF_ALLCLASSES = 0x4;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;
constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr uint32_t DIF_REMOVE = 0x05;
constexpr uint32_t ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
constexpr uint32_t CR_SUCCESS = 0;
constexpr uint32_t CR_NO_SUCH_DEVINST = 13;
constexpr uint32_t DN_STARTED = 0x8;

struct GUID_RECORD {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The caller fills in cbSize before passing the record. DevInst is what ties the record to a
// device of a set; the later calls go by it and do not read ClassGuid.
struct SP_DEVINFO_DATA {
    uint32_t cbSize;
    GUID_RECORD ClassGuid;
    uint32_t DevInst;
    uintptr_t Reserved;
};
// 4 bytes of size, 16 of GUID, 4 of DevInst and a pointer-sized 8 make 32, so this holds in a
// 64-bit build. The cbSize checks below compare with the same number.
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct DEVPROPKEY {
    GUID_RECORD fmtid;
    uint32_t pid;
};

struct SP_CLASSINSTALL_HEADER {
    uint32_t cbSize;
    uint32_t InstallFunction;
};

struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    uint32_t Scope;
    uint32_t HwProfile;
};

// A device information set lives in the process that asked for it, as an
// HDEVINFO does; the tree it was taken from is the shared one.
struct DeviceSet {
    // A snapshot taken when the set is made: a device removed from the tree afterwards is still
    // enumerated from here.
    std::vector<DeviceTree::Device> devices;
    // The class-install function set for a device of the set, by DevInst.
    std::map<uint32_t, uint32_t> installFunctions;
};

// Guards g_sets and the installFunctions map of each set.
std::mutex g_setsMutex;
// The handles that are currently valid. A set is entered on creation and taken out just before it
// is deleted.
std::set<DeviceSet*> g_sets;

// SetupDiGetClassDevsW reports failure with this value and not with null, so its callers must
// compare with INVALID_HANDLE_VALUE.
void* const kInvalidHandleValue = reinterpret_cast<void*>(~uintptr_t{0});

// Gives the braced, upper-case form that kNetClass also has. The text is 38 characters long and
// needs 39 bytes with its terminator, so it fits the buffer.
std::string guidText(const GUID_RECORD& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Reads the form guidText writes, in either letter case. All eleven parts must convert, otherwise
// the result is false and out is untouched.
bool parseGuid(const std::string& text, GUID_RECORD& out)
{
    unsigned int part[11] = {};
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &part[0], &part[1], &part[2], &part[3],
                    &part[4], &part[5], &part[6], &part[7], &part[8], &part[9], &part[10]) != 11)
        return false;
    out.Data1 = part[0];
    out.Data2 = static_cast<uint16_t>(part[1]);
    out.Data3 = static_cast<uint16_t>(part[2]);
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = static_cast<uint8_t>(part[3 + i]);
    return true;
}

// The pointer is only looked up, not followed, so null, INVALID_HANDLE_VALUE or the address of a
// destroyed set yields null here.
DeviceSet* live(void* handle)
{
    std::lock_guard<std::mutex> lock(g_setsMutex);
    auto* set = static_cast<DeviceSet*>(handle);
    return g_sets.count(set) ? set : nullptr;
}

// Keeps a record filled from one set from being used with another set that does not hold the
// device.
bool isMember(const DeviceSet& set, uint32_t devInst)
{
    return std::any_of(set.devices.begin(), set.devices.end(),
                       [&](const DeviceTree::Device& device) { return device.devInst == devInst; });
}

// Lets a BOOL procedure set the last error and return FALSE in one statement.
int32_t fail(uint32_t code)
{
    LastError::set(code);
    return 0;
}

// HDEVINFO SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD).
void* SetupDiGetClassDevsW(const GUID_RECORD* classGuid, const char16_t* enumerator, void*, uint32_t flags)
{
    if (auto code = L::fault("SetupDiGetClassDevsW")) {
        LastError::set(*code);
        return kInvalidHandleValue;
    }
    if (flags & DIGCF_DEVICEINTERFACE) {
        std::fprintf(stderr, "stand-in: SetupDiGetClassDevsW does not simulate device interfaces\n");
        LastError::set(ERROR_CALL_NOT_IMPLEMENTED);
        return kInvalidHandleValue;
    }
    // Without a class GUID the caller must ask for all classes explicitly. If both are given,
    // DIGCF_ALLCLASSES wins and the GUID is ignored below.
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        LastError::set(ERROR_INVALID_PARAMETER);
        return kInvalidHandleValue;
    }
    std::string wantedEnumerator;
    for (; enumerator && *enumerator; ++enumerator)
        wantedEnumerator += static_cast<char>(*enumerator);
    auto* set = new DeviceSet;
    set->devices = DeviceTree::devices((flags & DIGCF_ALLCLASSES) ? std::string() : guidText(*classGuid),
                                       wantedEnumerator, flags & DIGCF_PRESENT);
    // The set must be registered before its address is returned, or live() would refuse the
    // handle. From here the caller owns it until SetupDiDestroyDeviceInfoList.
    std::lock_guard<std::mutex> lock(g_setsMutex);
    g_sets.insert(set);
    return set;
}

int32_t SetupDiEnumDeviceInfo(void* handle, uint32_t index, SP_DEVINFO_DATA* data)
{
    if (auto code = L::fault("SetupDiEnumDeviceInfo"))
        return fail(*code);
    const DeviceSet* set = live(handle);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // Callers count up from 0 until this error ends the loop. A set of two devices answers indexes
    // 0 and 1 and fails with 259 at 2; an empty set fails at 0.
    if (index >= set->devices.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const auto& device = set->devices[index];
    parseGuid(device.classGuid, data->ClassGuid);
    data->DevInst = device.devInst;
    data->Reserved = 0;
    return 1;
}

int32_t SetupDiGetDevicePropertyW(void* handle, SP_DEVINFO_DATA* data, const DEVPROPKEY* key, uint32_t* type,
                                  uint8_t* buffer, uint32_t size, uint32_t* required, uint32_t flags)
{
    if (auto code = L::fault("SetupDiGetDevicePropertyW"))
        return fail(*code);
    const DeviceSet* set = live(handle);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (flags != 0)
        return fail(ERROR_INVALID_FLAGS);
    // A null buffer is accepted only together with size 0, the form used to ask how large the
    // value is.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || !key || !type || (!buffer && size != 0))
        return fail(ERROR_INVALID_PARAMETER);
    if (!isMember(*set, data->DevInst))
        return fail(ERROR_INVALID_PARAMETER);
    auto property = DeviceTree::property(data->DevInst, guidText(key->fmtid), key->pid);
    if (!property)
        return fail(ERROR_NOT_FOUND);
    *type = property->type;
    // Type and size are reported before the buffer is checked, so a caller can size its buffer.
    // For a 10-byte value, a call with size 0 stores 10 in *required and fails with 122; a second
    // call with size 10 gets the data.
    if (required)
        *required = static_cast<uint32_t>(property->value.size());
    if (size < property->value.size())
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, property->value.data(), property->value.size());
    return 1;
}

// Only the removal's parameters are kept; they apply to the set's own
// device information element, as on Windows.
int32_t SetupDiSetClassInstallParamsW(void* handle, SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* header,
                                      uint32_t size)
{
    if (auto code = L::fault("SetupDiSetClassInstallParamsW"))
        return fail(*code);
    DeviceSet* set = live(handle);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    // header->cbSize is the size of the header alone, 8 bytes, while the size argument checked
    // next covers the whole SP_REMOVEDEVICE_PARAMS, 16 bytes.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || !isMember(*set, data->DevInst) || !header || header->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return fail(ERROR_INVALID_PARAMETER);
    if (header->InstallFunction != DIF_REMOVE || size != sizeof(SP_REMOVEDEVICE_PARAMS)) {
        std::fprintf(stderr, "stand-in: SetupDiSetClassInstallParamsW simulates the removal's parameters only\n");
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    std::lock_guard<std::mutex> lock(g_setsMutex);
    // Stored in this set only, so the class installer has to be called with the same handle.
    // Setting it again overwrites the entry.
    set->installFunctions[data->DevInst] = header->InstallFunction;
    return 1;
}

// DIF_REMOVE takes the device out of the shared tree, and a network
// adapter's IP Helper interface (its addresses and routes) with it; no other
// installer function is simulated.
int32_t SetupDiCallClassInstaller(uint32_t function, void* handle, SP_DEVINFO_DATA* data)
{
    if (auto code = L::fault("SetupDiCallClassInstaller"))
        return fail(*code);
    // Checked ahead of the handle, so an unsupported function gives error 120 even when the handle
    // is bad too.
    if (function != DIF_REMOVE) {
        std::fprintf(stderr, "stand-in: unrecognised class installer function %u\n", function);
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    DeviceSet* set = live(handle);
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || !isMember(*set, data->DevInst))
        return fail(ERROR_INVALID_PARAMETER);
    {
        // Removal is refused unless the parameters were stored for this device first. The block
        // ends the lock before the shared tree and the network tables are touched.
        std::lock_guard<std::mutex> lock(g_setsMutex);
        auto it = set->installFunctions.find(data->DevInst);
        if (it == set->installFunctions.end() || it->second != DIF_REMOVE)
            return fail(ERROR_NO_CLASSINSTALL_PARAMS);
    }
    std::string interfaceGuid;
    // The adapter's GUID must be read before the device leaves the tree, as its instance id is the
    // source. An id ending in \{GUID} yields the part after the last backslash; a device of
    // another class leaves the text empty and the network tables are skipped.
    for (const auto& device : DeviceTree::devices(kNetClass, "", false)) {
        if (device.devInst == data->DevInst && device.instanceId.ends_with("}"))
            interfaceGuid = device.instanceId.substr(device.instanceId.rfind('\\') + 1);
    }
    if (!DeviceTree::remove(data->DevInst))
        return fail(ERROR_NOT_FOUND);
    if (!interfaceGuid.empty()) {
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
            for (const auto& interface : NetState::interfaces(tx)) {
                if (interface.guid == interfaceGuid)
                    NetState::deleteInterface(tx, interface.index);
            }
        });
    }
    return 1;
}

// CONFIGRET CM_Get_DevNode_Status(PULONG, PULONG, DEVINST, ULONG): a device
// that is not present has no device node.
uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devInst, uint32_t)
{
    return L::unlessFaulted("CM_Get_DevNode_Status", [&]() -> uint32_t {
        const auto devices = DeviceTree::devices("", "", true);
        const bool present = std::any_of(devices.begin(), devices.end(),
                                         [&](const DeviceTree::Device& device) { return device.devInst == devInst; });
        if (!present)
            return CR_NO_SUCH_DEVINST;
        // Both outputs are optional and written only for a present device, which is reported as
        // started and without a problem.
        if (status)
            *status = DN_STARTED;
        if (problem)
            *problem = 0;
        return CR_SUCCESS;
    });
}

int32_t SetupDiDestroyDeviceInfoList(void* handle)
{
    // A simulated fault returns before the set is touched, so the handle remains valid and still
    // has to be destroyed.
    if (auto code = L::fault("SetupDiDestroyDeviceInfoList"))
        return fail(*code);
    std::lock_guard<std::mutex> lock(g_setsMutex);
    auto* set = static_cast<DeviceSet*>(handle);
    // Erasing first tells whether the handle was live, and only then is the set deleted.
    // Destroying the same handle twice therefore fails with ERROR_INVALID_HANDLE instead of
    // freeing it again.
    if (!g_sets.erase(set))
        return fail(ERROR_INVALID_HANDLE);
    delete set;
    return 1;
}

} // namespace

std::vector<SystemLibraries::Export> SetupapiExports::table()
{
    return {
        L::exportOf("SetupDiGetClassDevsW", &SetupDiGetClassDevsW),
        L::exportOf("SetupDiEnumDeviceInfo", &SetupDiEnumDeviceInfo),
        L::exportOf("SetupDiGetDevicePropertyW", &SetupDiGetDevicePropertyW),
        L::exportOf("SetupDiDestroyDeviceInfoList", &SetupDiDestroyDeviceInfoList),
        L::exportOf("SetupDiSetClassInstallParamsW", &SetupDiSetClassInstallParamsW),
        L::exportOf("SetupDiCallClassInstaller", &SetupDiCallClassInstaller),
        L::exportOf("CM_Get_DevNode_Status", &CM_Get_DevNode_Status),
    };
}

} // namespace kyv::platform

/*
 * Binds the SetupAPI calls that walk the devices of a class. SetupDiGetClassDevsW() returns a set,
 * SetupDiEnumDeviceInfo() fills a device record for an index counted from 0, and
 * SetupDiGetDevicePropertyW() reads a property of that record. The caller owns the set and ends
 * with SetupDiDestroyDeviceInfoList().
 */
#include "agent/kelbrin/windowsapi/Setupapi.h"

#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"

namespace kyv::agent::windowsapi {
namespace {

// All bits set, the value Windows uses for an invalid handle. It is not null, so a null test would
// take a failed call for success.
const Handle kInvalidHandle = reinterpret_cast<Handle>(~std::uintptr_t{0});

// dll precedes the entries because they refer to it while being built.
struct Procs {
    SystemDll dll{u"setupapi.dll"};
    SystemProc getClassDevs{dll, "SetupDiGetClassDevsW"};
    SystemProc enumDeviceInfo{dll, "SetupDiEnumDeviceInfo"};
    SystemProc getDeviceProperty{dll, "SetupDiGetDevicePropertyW"};
    SystemProc destroyDeviceInfoList{dll, "SetupDiDestroyDeviceInfoList"};
};

Procs& procs()
{
    static Procs instance;
    return instance;
}

Error notFound(std::string_view name, const Error& lookup)
{
    return Error::wrapText(std::string(name) + ": Error finding process in DLL", lookup);
}

// These procedures return a Windows boolean, the reverse of a status code: 0 is failure, and the
// reason is in the last-error code.
Error judgedBool(const CallResult& result, std::string_view name)
{
    return WindowsError(result.r1, 0, result.lastError, name, SuccessCriteria::SuccessNonZero);
}

} // namespace

Result<Handle> SetupDiGetClassDevsW(const Guid* classGuid, const char16_t* enumerator, Handle, std::uint32_t flags)
{
    SystemProc& proc = procs().getClassDevs;
    if (Error err = proc.find()) return {nullptr, notFound("SetupDiGetClassDevsW", err)};
    using Fn = Handle(const Guid*, const char16_t*, Handle, std::uint32_t);
    CallResult result = proc.call<Fn>(classGuid, enumerator, Handle{nullptr}, flags);
    auto set = reinterpret_cast<Handle>(result.r1);
    // Compared by hand since the failure value is not zero. The invalid handle is still returned
    // beside the error and must not be used.
    if (set != kInvalidHandle) return {set, {}};
    if (result.lastError != 0) return {set, Error::make("SetupDiGetClassDevsW: " + systemMessage(result.lastError))};
    // Keeps the failure visible when Windows left no last-error code to describe.
    return {set, Error::make("SetupDiGetClassDevsW: invalid handle returned")};
}

Error SetupDiEnumDeviceInfo(Handle set, std::uint32_t memberIndex, DeviceInfoData& device)
{
    SystemProc& proc = procs().enumDeviceInfo;
    if (Error err = proc.find()) return notFound("SetupDiEnumDeviceInfo", err);
    // SetupAPI rejects a record whose size field is not filled in.
    device.Size = sizeof(DeviceInfoData);
    return judgedBool(proc.call<std::int32_t(Handle, std::uint32_t, DeviceInfoData*)>(set, memberIndex, &device),
                      "SetupDiEnumDeviceInfo");
}

Error SetupDiGetDevicePropertyW(Handle set, DeviceInfoData& device, const DevPropKey& key, std::uint32_t& propertyType,
                                std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* requiredSize)
{
    SystemProc& proc = procs().getDeviceProperty;
    if (Error err = proc.find()) return notFound("SetupDiGetDevicePropertyW", err);
    using Fn = std::int32_t(Handle, DeviceInfoData*, const DevPropKey*, std::uint32_t*, std::uint8_t*, std::uint32_t,
                            std::uint32_t*, std::uint32_t);
    // A buffer that is too small fails, but requiredSize, if given, receives the bytes needed, so
    // a caller can ask first and then allocate.
    return judgedBool(proc.call<Fn>(set, &device, &key, &propertyType, buffer, bufferSize, requiredSize, 0u),
                      "SetupDiGetDevicePropertyW");
}

Error SetupDiDestroyDeviceInfoList(Handle set)
{
    SystemProc& proc = procs().destroyDeviceInfoList;
    if (Error err = proc.find()) return notFound("SetupDiDestroyDeviceInfoList", err);
    return judgedBool(proc.call<std::int32_t(Handle)>(set), "SetupDiDestroyDeviceInfoList");
}

} // namespace kyv::agent::windowsapi

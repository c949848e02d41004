/*
 * Answers GetMachineTypeAttributes from SystemInfo and exports it by name.
 */
#include "platform/dll/Kernel32Exports.h"

#include "platform/system/SystemInfo.h"

namespace kyv::platform {
namespace {

using L = SystemLibraries;

constexpr uint32_t E_INVALIDARG = 0x80070057u;

// HRESULT GetMachineTypeAttributes(USHORT, MACHINE_ATTRIBUTES*).
uint32_t GetMachineTypeAttributes(uint16_t machine, int32_t* attributes)
{
    return L::unlessFaulted("GetMachineTypeAttributes", [&]() -> uint32_t {
        if (!attributes)
            return E_INVALIDARG;
        auto bits = SystemInfo::machineTypeAttributes(machine);
        // An unknown machine type gets the same HRESULT as a null pointer, and *attributes is
        // written only on success, so a failed call leaves the caller's value alone.
        if (!bits)
            return E_INVALIDARG;
        *attributes = static_cast<int32_t>(*bits);
        return 0;
    });
}

} // namespace

std::vector<SystemLibraries::Export> Kernel32Exports::table()
{
    return {L::exportOf("GetMachineTypeAttributes", &GetMachineTypeAttributes)};
}

} // namespace kyv::platform

/*
 * Asks Kernel32.dll for the attribute bits of a machine type, resolving the procedure on first use
 * and keeping its address for later calls.
 */
#include "agent/kelbrin/windowsapi/Kernel32.h"

#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"

namespace kyv::agent::windowsapi {
namespace {

struct Procs {
    SystemDll dll{u"Kernel32.dll"};
    SystemProc getMachineTypeAttributes{dll, "GetMachineTypeAttributes"};
};

Procs& procs()
{
    static Procs instance;
    return instance;
}

} // namespace

Result<std::uint32_t> GetMachineTypeAttributes(ImageFileMachineType machine)
{
    SystemProc& proc = procs().getMachineTypeAttributes;
    // Older Windows releases lack this export, so this path can occur on a healthy system, and the
    // search is repeated at the next call.
    if (Error err = proc.find()) return {0, Error::wrapText("GetMachineTypeAttributes: Error finding address in DLL", err)};
    std::int32_t attributes = 0;
    CallResult result = proc.call<std::uint32_t(std::uint16_t, std::int32_t*)>(machine, &attributes);
    if (Error err = WindowsError(result.r1, 0, result.lastError, "GetMachineTypeAttributes", SuccessCriteria::SuccessZero))
        return {0, err};
    // The cast keeps the bit pattern, so the flags survive the change of sign.
    return {static_cast<std::uint32_t>(attributes), {}};
}

} // namespace kyv::agent::windowsapi

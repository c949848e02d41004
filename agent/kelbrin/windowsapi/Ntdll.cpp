/*
 * Reads the Windows version record through ntdll.dll, using a procedure resolved on first use.
 */
#include "agent/kelbrin/windowsapi/Ntdll.h"

#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"

namespace kyv::agent::windowsapi {
namespace {

struct Procs {
    SystemDll dll{u"ntdll.dll"};
    SystemProc rtlGetVersion{dll, "RtlGetVersion"};
};

Procs& procs()
{
    static Procs instance;
    return instance;
}

} // namespace

Result<OSVersionInfoExW> RtlGetVersion()
{
    OSVersionInfoExW info{};
    SystemProc& proc = procs().rtlGetVersion;
    if (Error err = proc.find()) return {info, Error::wrapText("RtlGetVersion: Error finding address in DLL", err)};
    // The procedure reads this field to learn which form of the record it may fill, so it must be
    // set before the call. Setting it after find() keeps the record all zero when the look-up
    // fails.
    info.OSVersionInfoSize = sizeof info;
    CallResult result = proc.call<std::uint32_t(OSVersionInfoExW*)>(&info);
    return {info, WindowsError(result.r1, 0, result.lastError, "RtlGetVersion", SuccessCriteria::SuccessZero)};
}

} // namespace kyv::agent::windowsapi

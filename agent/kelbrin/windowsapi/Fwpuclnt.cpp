/*
 * Binds the filtering platform calls of fwpuclnt.dll and reports each outcome as an Error.
 * FwpmEngineOpen0() yields the engine handle that the other wrappers need, and the caller must
 * give it back with FwpmEngineClose0(). Filters meant to take effect together are added between a
 * begin and a commit, or dropped with an abort. Each wrapper resolves its procedure with find()
 * before calling it.
 */
#include "agent/kelbrin/windowsapi/Fwpuclnt.h"

#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"

namespace kyv::agent::windowsapi {
namespace {

// dll comes first because members are built in declaration order and each entry refers to it.
struct Procs {
    SystemDll dll{u"fwpuclnt.dll"};
    SystemProc engineOpen{dll, "FwpmEngineOpen0"};
    SystemProc engineClose{dll, "FwpmEngineClose0"};
    SystemProc filterAdd{dll, "FwpmFilterAdd0"};
    SystemProc transactionBegin{dll, "FwpmTransactionBegin0"};
    SystemProc transactionCommit{dll, "FwpmTransactionCommit0"};
    SystemProc transactionAbort{dll, "FwpmTransactionAbort0"};
};

Procs& procs()
{
    // Built on first use, with thread-safe initialisation; the library itself loads only when
    // find() runs.
    static Procs instance;
    return instance;
}

Error notFound(std::string_view name, const Error& lookup)
{
    return Error::wrapText(std::string(name) + ": failed to find proc", lookup);
}

// These procedures return their status directly, so r1 of 0 is success and anything else is the
// error.
Error judged(const CallResult& result, std::string_view name)
{
    return WindowsError(result.r1, 0, result.lastError, name, SuccessCriteria::SuccessZero);
}

// Shared path for close, commit and abort, which take nothing but the engine handle.
Error onEngine(SystemProc& proc, const char* name, Handle engine)
{
    if (Error err = proc.find()) return notFound(name, err);
    return judged(proc.call<std::uint32_t(Handle)>(engine), name);
}

} // namespace

Error FwpmEngineOpen0(const char16_t* serverName, std::uint32_t authnService, void* authIdentity,
                      const FwpmSession0* session, Handle& engine)
{
    SystemProc& proc = procs().engineOpen;
    if (Error err = proc.find()) return notFound("FwpmEngineOpen0", err);
    using Fn = std::uint32_t(const char16_t*, std::uint32_t, void*, const FwpmSession0*, Handle*);
    // The handle is written by the library, so after a failed look-up engine keeps the caller's
    // value.
    return judged(proc.call<Fn>(serverName, authnService, authIdentity, session, &engine), "FwpmEngineOpen0");
}

Error FwpmEngineClose0(Handle engine)
{
    return onEngine(procs().engineClose, "FwpmEngineClose0", engine);
}

Error FwpmFilterAdd0(Handle engine, const FwpmFilter0& filter, void* securityDescriptor, std::uint64_t& id)
{
    SystemProc& proc = procs().filterAdd;
    if (Error err = proc.find()) return notFound("FwpmFilterAdd0", err);
    using Fn = std::uint32_t(Handle, const FwpmFilter0*, void*, std::uint64_t*);
    return judged(proc.call<Fn>(engine, &filter, securityDescriptor, &id), "FwpmFilterAdd0");
}

Error FwpmTransactionBegin0(Handle engine, std::uint32_t flags)
{
    SystemProc& proc = procs().transactionBegin;
    if (Error err = proc.find()) return notFound("FwpmTransactionBegin0", err);
    return judged(proc.call<std::uint32_t(Handle, std::uint32_t)>(engine, flags), "FwpmTransactionBegin0");
}

Error FwpmTransactionCommit0(Handle engine)
{
    return onEngine(procs().transactionCommit, "FwpmTransactionCommit0", engine);
}

Error FwpmTransactionAbort0(Handle engine)
{
    return onEngine(procs().transactionAbort, "FwpmTransactionAbort0", engine);
}

} // namespace kyv::agent::windowsapi

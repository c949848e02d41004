#pragma once

#include <cstdint>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"

// The filtering platform's engine, transactions and filter creation
// (fwpuclnt.dll).
namespace kyv::agent::windowsapi {

// serverName null: the local machine. session null: an ordinary session.
Error FwpmEngineOpen0(const char16_t* serverName, std::uint32_t authnService, void* authIdentity,
                      const FwpmSession0* session, Handle& engine);
Error FwpmEngineClose0(Handle engine);
Error FwpmFilterAdd0(Handle engine, const FwpmFilter0& filter, void* securityDescriptor, std::uint64_t& id);
Error FwpmTransactionBegin0(Handle engine, std::uint32_t flags);
Error FwpmTransactionCommit0(Handle engine);
Error FwpmTransactionAbort0(Handle engine);

} // namespace kyv::agent::windowsapi

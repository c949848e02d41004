#pragma once

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::windowsapi {

// The true version record, whatever compatibility the program declares.
// The record comes back also when the call failed (as the call left it);
// after a failed look-up it is all zero.
Result<OSVersionInfoExW> RtlGetVersion();

} // namespace kyv::agent::windowsapi

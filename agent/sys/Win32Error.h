#pragma once

#include <cstdint>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::sys {

// The system's text of a Win32 error code, as the Windows bindings print it.
std::string win32Text(std::uint32_t code);
Error win32Error(std::uint32_t code);

} // namespace kyv::agent::sys

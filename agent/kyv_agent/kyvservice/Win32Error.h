#pragma once

#include <cstdint>

#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

// A failed Windows call as an error value: the system's message for the code.
Error win32Error(uint32_t code);

} // namespace kyv::agent::kyvservice

#pragma once

#include <cstdint>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::windowsapi {

// The attribute bits (MachineAttr...) of a machine type on this computer; 0 on failure.
Result<std::uint32_t> GetMachineTypeAttributes(ImageFileMachineType machine);

} // namespace kyv::agent::windowsapi

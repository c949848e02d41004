#pragma once

#include "platform/dll/SystemLibraries.h"

#include <vector>

namespace kyv::platform {

// The procedures of the simulated fwpuclnt.dll, with their Windows signatures.
class FwpuclntExports {
public:
    static std::vector<SystemLibraries::Export> table();
};

} // namespace kyv::platform

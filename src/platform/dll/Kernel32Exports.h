#pragma once

#include "platform/dll/SystemLibraries.h"

#include <vector>

namespace kyv::platform {

// The procedures of the simulated Kernel32.dll, with their Windows signatures.
class Kernel32Exports {
public:
    static std::vector<SystemLibraries::Export> table();
};

} // namespace kyv::platform

#pragma once

#include "platform/dll/SystemLibraries.h"

#include <vector>

namespace kyv::platform {

// The procedures of the simulated setupapi.dll, with their Windows signatures.
class SetupapiExports {
public:
    static std::vector<SystemLibraries::Export> table();
};

} // namespace kyv::platform

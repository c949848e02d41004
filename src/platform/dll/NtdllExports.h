#pragma once

#include "platform/dll/SystemLibraries.h"

#include <vector>

namespace kyv::platform {

// The procedures of the simulated ntdll.dll, with their Windows signatures.
class NtdllExports {
public:
    static std::vector<SystemLibraries::Export> table();
};

} // namespace kyv::platform

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// Simulated faults of the system libraries, shared by every process of the
// root until cleared: a library or one procedure taken away (LoadLibraryExW
// answers 126, GetProcAddress 127), or a procedure that fails with a code.
// A process that has already looked a procedure up keeps its address, as on
// Windows, so take it away before the program starts or looks it up.
class SystemLibraryFaults {
public:
    // procedure empty: the whole library.
    static void remove(std::string_view library, std::string_view procedure = {});
    static void fail(std::string_view procedure, uint32_t code);
    static void clear();
    static std::vector<std::string> list();
};

} // namespace kyv::platform

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kyv::platform {

// The calling thread's return addresses and, later, what they name: on
// Windows CaptureStackBackTrace and the symbol handler's function and line
// look-ups over the program's debug information.
class CallStackReader {
public:
    // Innermost first, leaving out capture() itself and `skip` frames more.
    static std::vector<const void*> capture(std::size_t skip);

    struct Frame {
        std::string function;   // full name with its namespaces; empty when unknown
        std::string sourcePath; // empty when unknown
        int line = 0;
    };
    // One frame per address, in the same order; slow (reads debug information).
    static std::vector<Frame> resolve(const std::vector<const void*>& addresses);
};

} // namespace kyv::platform

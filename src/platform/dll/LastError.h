#pragma once

#include <cstdint>

namespace kyv::platform {

// The calling thread's last-error value (SetLastError, GetLastError), which
// the system procedures set when they fail.
class LastError {
public:
    static void set(uint32_t code);
    static uint32_t get();
};

} // namespace kyv::platform

#include "platform/dll/LastError.h"

namespace kyv::platform {
namespace {
thread_local uint32_t t_lastError = 0;
}

void LastError::set(uint32_t code)
{
    t_lastError = code;
}

uint32_t LastError::get()
{
    return t_lastError;
}

} // namespace kyv::platform

// kernel32's own pair, for the libraries of the product that the program
// loads: they link against these (the programs export them), so a
// procedure's failure reaches its caller's GetLastError.
extern "C" void SetLastError(uint32_t code)
{
    kyv::platform::LastError::set(code);
}

extern "C" uint32_t GetLastError()
{
    return kyv::platform::LastError::get();
}

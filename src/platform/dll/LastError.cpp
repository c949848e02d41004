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

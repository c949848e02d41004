#include "agent/kyv_agent/kyvservice/Win32Error.h"

#include "platform/services/ServiceReport.h"

namespace kyv::agent::kyvservice {

Error win32Error(uint32_t code)
{
    return Error::make(platform::ServiceReport::errorMessage(code));
}

} // namespace kyv::agent::kyvservice

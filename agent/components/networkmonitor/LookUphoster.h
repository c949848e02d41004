#pragma once

#include <string>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::networkmonitor {

// Name resolution as the monitor needs it.
class LookUphoster {
public:
    virtual ~LookUphoster() = default;
    // The addresses of the name; the look-up ends at the latest with ctx.
    virtual Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string& host) = 0;
};

} // namespace kyv::agent::networkmonitor

#pragma once

#include "platform/filtering/FirewallRules.h"

#include <cstdint>
#include <memory>

namespace kyv::platform {

// The Windows Firewall policy object (NetFwPolicy2 / INetFwPolicy2) of the
// simulated host. Results are HRESULTs.
class FirewallPolicy {
public:
    // CoCreateInstance in-process: CO_E_NOTINITIALIZED unless the calling
    // thread has initialised COM.
    static int32_t create(std::unique_ptr<FirewallPolicy>& out);

    // get_Rules.
    int32_t getRules(std::unique_ptr<FirewallRules>& out);
};

} // namespace kyv::platform

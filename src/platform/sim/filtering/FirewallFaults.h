#pragma once

#include "platform/filtering/FirewallStore.h"

#include <cstdint>

namespace kyv::platform {

// Simulated faults of the Windows Firewall policy, shared by every process
// of the root: the operation answers the HRESULT until the faults are cleared.
class FirewallFaults {
public:
    static void set(FirewallOperation operation, int32_t code);
    static void clear();
};

} // namespace kyv::platform

#pragma once

#include "platform/host/HostState.h"

#include <cstdint>

namespace kyv::platform {

// Calls of the simulated Windows Firewall that a simulated fault can make fail.
enum class FirewallOperation { CreatePolicy,
                               GetRules,
                               Remove };

// The simulated Windows Firewall's rule list and faults in the host state.
// Internal to the firewall stand-in and its simulator controls.
class FirewallStore {
public:
    // The facility's tables (HostState::of).
    static const HostState::Tables kTables;
    // The HRESULT of a fault set for the operation, 0 when none is.
    static int32_t faultFor(FirewallOperation operation);
    static void setFault(FirewallOperation operation, int32_t code);
    static void clearFaults();
};

} // namespace kyv::platform

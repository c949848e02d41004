#pragma once

#include "core/protection/TunnelPolicy.h"

// The tunnel policy's filter sets: on each tunnel adapter a block for the
// deny ranges and a permit, one weight higher, for the permit ranges; on
// the physical adapters a block for the LAN adapter deny ranges. The three
// sets are independent: one that fails stops neither of the others, and
// nothing is rolled back.
class TunnelFirewall {
public:
    static void addTunnelFirewallRules(const TunnelPolicy& policy);
};

#pragma once

#include "core/protection/TunnelPolicy.h"

// The tunnel policy's filter sets: on each tunnel adapter a block for the
// deny ranges and a permit, one weight higher, for the permit ranges; on
// the physical adapters a block for the LAN adapter deny ranges. They
// replace the sets before them in one transaction, so that two rebuilds
// that overlap, or one whose removal failed, never leave a range's filters
// twice; an adapter that is missing fails only its own set.
class TunnelFirewall {
public:
    static void replaceTunnelFirewallRules(const TunnelPolicy& policy);
};

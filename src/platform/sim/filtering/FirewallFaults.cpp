/*
 * Hands firewall faults to FirewallStore, which holds them until clear() drops them.
 */
#include "platform/sim/filtering/FirewallFaults.h"

namespace kyv::platform {

void FirewallFaults::set(FirewallOperation operation, int32_t code)
{
    FirewallStore::setFault(operation, code);
}

void FirewallFaults::clear()
{
    FirewallStore::clearFaults();
}

} // namespace kyv::platform

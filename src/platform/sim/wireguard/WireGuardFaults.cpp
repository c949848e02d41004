/*
 * Passes fault settings, backed mode and queries on to WireGuardStore and keeps no state of its
 * own; only the adapter listing is shaped here, into text.
 */
#include "platform/sim/wireguard/WireGuardFaults.h"

#include "platform/wireguard/WireGuardStore.h"

namespace kyv::platform {

void WireGuardFaults::set(const std::string& name, uint32_t value)
{
    WireGuardStore::setFault(name, value);
}

void WireGuardFaults::backed(bool on)
{
    WireGuardStore::setBacked(on);
}

void WireGuardFaults::clear()
{
    WireGuardStore::clear();
    WireGuardStore::removeOrphans();
}

std::vector<uint32_t> WireGuardFaults::configSizes()
{
    return WireGuardStore::configSizes();
}

std::vector<std::string> WireGuardFaults::adapters()
{
    std::vector<std::string> out;
    // An adapter might read "wg0 index=7 luid=9 up=1 linux=tun0 owner=42"; " orphaned" is appended
    // only when the store reports it so.
    for (const auto& a : WireGuardStore::adapters())
        out.push_back(a.name + " index=" + std::to_string(a.ifIndex) + " luid=" + std::to_string(a.luid) +
                      " up=" + (a.up ? "1" : "0") + " linux=" + a.linuxName + " owner=" + std::to_string(a.ownerPid) +
                      (WireGuardStore::orphaned(a) ? " orphaned" : ""));
    return out;
}

} // namespace kyv::platform

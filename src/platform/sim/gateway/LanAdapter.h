#pragma once

#include <string>

namespace kyv::platform {

// The machine's LAN adapter "Ethernet" in the simulated host, backed by the
// machine side of the gateway's veth pair: its interface, the default route
// through the gateway, and the gateway's MAC in the neighbour table (the
// cache that GetIpNetTable shows and the neighbour that answers SendARP).
// What the core takes for the primary adapter and the default gateway.
class LanAdapter {
public:
    static constexpr const char* kName = "Ethernet";
    static constexpr const char* kLinuxName = "kyvlan0";
    static constexpr const char* kAddress = "198.18.99.1";
    static constexpr unsigned kPrefixLength = 24;
    static constexpr const char* kGateway = "198.18.99.2";
    // Fixed, so that a second start shows the same adapter and neighbour.
    static constexpr const char* kMac = "02-4B-59-56-99-01";
    static constexpr const char* kGatewayMac = "02-4B-59-56-99-02";

    // Records them; the interface index. Throws std::runtime_error (or
    // std::invalid_argument for a name the root has already).
    static unsigned record();
    // Removes what record() made; nothing when it is not there.
    static void remove();
};

} // namespace kyv::platform

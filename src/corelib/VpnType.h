#pragma once

#include <cstdint>

// The connection types of the VPN connection manager.
enum class VpnType : int32_t {
    None = 0,
    WireGuard = 1,
    OpenVpn = 2,
    IPsec = 3,
};

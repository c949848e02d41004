#pragma once

#include <cstdint>

// The VPN connection state the front ends are told (notification code 0).
enum VpnState : int32_t {
    VpnDisconnected = 0,
    VpnConnecting = 1,
    VpnConnected = 2,
    VpnPausing = 3,
    VpnAbnormallyDisconnected = 4,
    VpnConnectionFailed = 5,
    VpnExitingService = 6,
    VpnUserPaused = 7,
    VpnEnded = 8,
};

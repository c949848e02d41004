#pragma once

#include "corelib/VpnType.h"

#include <cstdint>
#include <string>
#include <tuple>

// The detailed connection step the front ends show beside the VPN state;
// 10 does not occur. -1 (no word) is what the connection reports while its
// type is None or IPsec.
enum StatusWord : int {
    StatusConnecting = 0,
    StatusWaiting = 1,
    StatusAuthorizing = 2,
    StatusGettingConfig = 3,
    StatusAssigning = 4,
    StatusAddingRoutes = 5,
    StatusConnected = 6,
    StatusReconnecting = 7,
    StatusExiting = 8,
    StatusDisconnected = 9,
    StatusUnknown = 11,
};

// A gateway server. Ordered by host as bytes (a prefix first), then port.
struct ServerRecord {
    std::string host;
    int32_t port = 0;

    bool operator<(const ServerRecord& other) const { return std::tie(host, port) < std::tie(other.host, other.port); }
    bool operator==(const ServerRecord& other) const { return host == other.host && port == other.port; }
};

// The WireGuard configuration text with the developer overrides of the
// gateway node's address and public key (normally empty).
struct WireguardConfig {
    std::string config;
    std::string forceNodeIP;
    std::string forceNodePublicKey;
};

// One queued notification for the server object.
struct VpnNotification {
    int code = 0;
    int value = 0;
    std::string text;
};

// Codes of the notifications the connection queues; the numbers are the
// server object's front-end notification codes.
namespace VpnNotify {
constexpr int kState = 0;
constexpr int kStatusWord = 1;
constexpr int kByteCounts = 2;
constexpr int kAddress = 3;
constexpr int kIpFailure = 9;
constexpr int kCleaningUp = 16;
constexpr int kSupportScreen = 17;
constexpr int kSupportScreenValue = 102;
} // namespace VpnNotify

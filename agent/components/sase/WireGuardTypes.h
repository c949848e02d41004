/*
 * Fixes the memory layout in which adapter settings and peer state pass to the WireGuard-NT
 * library and back. A configuration is one buffer: a WireGuardInterface, then each Peer followed
 * directly by its own AllowedIP records, so the count fields are what lead a reader to the next
 * record. WGMPeer is the agent's own form, with the networks in a vector.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/components/sase/IPNet.h"
#include "agent/kelbrin/windowsapi/Types.h"

// The records exchanged with the WireGuard-NT library, byte for byte as it
// publishes them, and the agent's record of one adapter.
namespace kyv::agent::sase {

enum InterfaceFlag : std::uint32_t {
    InterfaceHasPublicKey = 1,
    InterfaceHasPrivateKey = 2,
    InterfaceHasListenPort = 4,
    InterfaceReplacePeers = 8,
};

// Bits to be combined. The Has bits say which fields of the record count, so a value stored
// without its bit is ignored.
enum PeerFlag : std::uint32_t {
    PeerHasPublicKey = 1,
    PeerHasPresharedKey = 2,
    PeerHasPersistentKeepalive = 4,
    PeerHasEndpoint = 8,
    PeerReplaceAllowedIPs = 32,
    PeerRemove = 64,
    PeerUpdateOnly = 128,
};

enum AdapterState : std::uint32_t { AdapterStateDown = 0,
                                    AdapterStateUp = 1 };

enum WireguardAdapterLogState : std::uint32_t {
    WireguardAdapterLogOff = 0,
    WireguardAdapterLogOn = 1,
    WireguardAdapterLogOnWithPrefix = 2,
};

enum WireguardLogLevel : std::uint32_t { WireguardLogInfo = 0,
                                         WireguardLogWarn = 1,
                                         WireguardLogErr = 2 };

struct alignas(8) WireGuardInterface {
    std::uint32_t Flags = 0;
    std::uint16_t ListenPort = 0;
    std::uint8_t PrivateKey[32] = {};
    std::uint8_t PublicKey[32] = {};
    std::uint32_t PeerCount = 0;
};

struct alignas(8) Peer {
    std::uint32_t Flags = 0;
    std::uint32_t Reserved = 0;
    std::uint8_t PublicKey[32] = {};
    std::uint8_t PresharedKey[32] = {};
    std::uint16_t PersistentKeepalive = 0;
    std::uint16_t Reserved2 = 0;
    windowsapi::SockAddrInet Endpoint{};
    std::uint64_t TxBytes = 0;
    std::uint64_t RxBytes = 0;
    std::uint64_t LastHandshake = 0;
    // Must equal the number of AllowedIP records behind this peer: with 2 of them the next Peer
    // starts 136 + 2 * 24 = 184 bytes after this one.
    std::uint32_t AllowedIPsCount = 0;
};

struct alignas(8) AllowedIP {
    // IPv4 uses the first 4 bytes, IPv6 all 16; AddressFamily tells which.
    std::uint8_t Address[16] = {};
    std::uint16_t AddressFamily = 0;
    std::uint8_t Cidr = 0;
};

// The keys end at byte 70, so 2 bytes of padding put PeerCount at 72; its end at 76 is rounded up
// to 80 by alignas(8).
static_assert(sizeof(WireGuardInterface) == 80 && offsetof(WireGuardInterface, PeerCount) == 72);
static_assert(sizeof(Peer) == 136 && offsetof(Peer, Endpoint) == 76 && offsetof(Peer, TxBytes) == 104 &&
              offsetof(Peer, AllowedIPsCount) == 128);
static_assert(sizeof(AllowedIP) == 24 && offsetof(AllowedIP, AddressFamily) == 16 && offsetof(AllowedIP, Cidr) == 18);

// A peer with the networks routed to it.
struct WGMPeer {
    Peer peer;
    std::vector<IPNet> AllowedIPs;
};

// The library calls its logger with (level, time stamp, UTF-16 message).
using WireguardLoggingFunc = std::uintptr_t (*)(std::uintptr_t level, std::uintptr_t timestamp, std::uintptr_t message);

} // namespace kyv::agent::sase

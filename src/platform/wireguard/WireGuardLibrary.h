#pragma once

#include <cstddef>
#include <cstdint>

namespace kyv::platform {

// The WireGuard-NT library's published records and procedures over the
// simulated host (WireGuardStore), with a real wireguard-go device behind
// each adapter when the host state asks for it. Failures set the caller's
// last error as the library does.
class WireGuardLibrary {
public:
    struct alignas(8) Interface {
        uint32_t Flags;
        uint16_t ListenPort;
        uint8_t PrivateKey[32];
        uint8_t PublicKey[32];
        uint32_t PeersCount;
    };
    struct alignas(4) SockAddrInet {
        uint16_t Family;
        uint16_t Port; // network byte order
        uint8_t Address[24]; // IPv4: the first 4 bytes; IPv6: flow info, 16 bytes, scope
    };
    struct alignas(8) Peer {
        uint32_t Flags;
        uint32_t Reserved;
        uint8_t PublicKey[32];
        uint8_t PresharedKey[32];
        uint16_t PersistentKeepalive;
        SockAddrInet Endpoint;
        uint64_t TxBytes;
        uint64_t RxBytes;
        uint64_t LastHandshake; // 100 ns since 1601, 0 for none
        uint32_t AllowedIPsCount;
    };
    struct alignas(8) AllowedIP {
        uint8_t Address[16];
        uint16_t AddressFamily;
        uint8_t Cidr;
    };

    static constexpr uint32_t kInterfaceHasPublicKey = 1, kInterfaceHasPrivateKey = 2, kInterfaceHasListenPort = 4,
                              kInterfaceReplacePeers = 8;
    static constexpr uint32_t kPeerHasPublicKey = 1, kPeerHasPresharedKey = 2, kPeerHasPersistentKeepalive = 4,
                              kPeerHasEndpoint = 8, kPeerReplaceAllowedIPs = 32, kPeerRemove = 64, kPeerUpdateOnly = 128;

    using Logger = void (*)(uint32_t level, uint64_t timestamp, const char16_t* message);
    struct Guid {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        uint8_t Data4[8];
    };

    static void* createAdapter(const char16_t* name, const char16_t* tunnelType, const Guid* requested);
    static void* openAdapter(const char16_t* name);
    static void closeAdapter(void* adapter);
    static void getAdapterLuid(void* adapter, uint64_t* luid);
    static uint32_t getRunningDriverVersion();
    static int deleteDriver();
    static void setLogger(Logger logger);
    static int setAdapterLogging(void* adapter, uint32_t state);
    static int getAdapterState(void* adapter, uint32_t* state);
    static int setAdapterState(void* adapter, uint32_t state);
    static int getConfiguration(void* adapter, void* config, uint32_t* bytes);
    static int setConfiguration(void* adapter, const void* config, uint32_t bytes);
};

static_assert(sizeof(WireGuardLibrary::Interface) == 80 && offsetof(WireGuardLibrary::Interface, PeersCount) == 72);
static_assert(sizeof(WireGuardLibrary::SockAddrInet) == 28);
static_assert(sizeof(WireGuardLibrary::Peer) == 136 && offsetof(WireGuardLibrary::Peer, Endpoint) == 76 &&
              offsetof(WireGuardLibrary::Peer, AllowedIPsCount) == 128);
static_assert(sizeof(WireGuardLibrary::AllowedIP) == 24);

} // namespace kyv::platform

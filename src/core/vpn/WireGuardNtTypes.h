/*
 * Fixes the binary form in which tunnel settings and statistics pass between this program and the
 * WireGuard-NT library. A configuration is one contiguous buffer that is walked by the counts in
 * its records: PeersCount tells how many peers follow the interface, and AllowedIPsCount how many
 * networks follow a peer. The size checks stop the build if a field change moves anything. The
 * function table starts out null and has to be filled before a call goes through it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The WireGuard-NT library's published configuration layout and entry
// points, as the core hands them over: one interface record, then its peer
// records, each followed by its allowed-IP records, every record aligned to
// 8 bytes.
namespace wgnt {

// The fields end at byte 76 and the alignment pads the record to 80, which is where the first peer
// starts.
struct alignas(8) Interface {
    uint32_t Flags;
    uint16_t ListenPort;
    uint8_t PrivateKey[32];
    uint8_t PublicKey[32];
    uint32_t PeersCount;
};

struct SockAddrIn {
    uint16_t Family;
    uint16_t Port; // network byte order
    uint8_t Address[4];
    uint8_t Zero[8];
};

// Family lies at offset 0 in every variant, so it can be read first to choose between them. The
// IPv6 form sets the size: 2 + 2 + 4 + 16 + 4 = 28.
union SockAddrInet {
    SockAddrIn Ipv4;
    struct {
        uint16_t Family;
        uint16_t Port;
        uint32_t FlowInfo;
        uint8_t Address[16];
        uint32_t ScopeId;
    } Ipv6;
    uint16_t Family;
};

// The keepalive ends at 74 and Endpoint needs 4-byte alignment, so it starts at 76. The counters
// follow from 104.
struct alignas(8) Peer {
    uint32_t Flags;
    uint32_t Reserved;
    uint8_t PublicKey[32];
    uint8_t PresharedKey[32];
    uint16_t PersistentKeepalive;
    SockAddrInet Endpoint;
    uint64_t TxBytes;
    uint64_t RxBytes;
    uint64_t LastHandshake; // 100 ns units since 1601-01-01, 0 for none
    uint32_t AllowedIPsCount;
};

// 19 bytes of fields, padded to 24. One peer with two networks takes 80 + 136 + 2 * 24 = 264
// bytes, with the second network at 240.
struct alignas(8) AllowedIP {
    uint8_t Address[16]; // IPv4: the first 4 bytes
    uint16_t AddressFamily;
    uint8_t Cidr;
};

static_assert(sizeof(Interface) == 80 && offsetof(Interface, PeersCount) == 72);
static_assert(sizeof(SockAddrInet) == 28);
static_assert(sizeof(Peer) == 136 && offsetof(Peer, Endpoint) == 76 && offsetof(Peer, AllowedIPsCount) == 128);
static_assert(sizeof(AllowedIP) == 24);

// Bits for the Flags fields, telling which members hold a value. A peer with both public key and
// endpoint carries 1 | 8 = 9.
constexpr uint32_t kInterfaceHasPrivateKey = 2;
constexpr uint32_t kPeerHasPublicKey = 1;
constexpr uint32_t kPeerHasEndpoint = 8;
constexpr uint16_t kAfInet = 2;
constexpr uint32_t kAdapterStateUp = 1;
constexpr uint32_t kLoggerOn = 1;

struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

using Adapter = void*;
using Logger = void (*)(uint32_t level, uint64_t timestamp, const char16_t* message);
using CreateAdapterFn = Adapter (*)(const char16_t* name, const char16_t* tunnelType, const Guid* requested);
using OpenAdapterFn = Adapter (*)(const char16_t* name);
using CloseAdapterFn = void (*)(Adapter adapter);
using GetAdapterLuidFn = void (*)(Adapter adapter, uint64_t* luid);
using GetRunningDriverVersionFn = uint32_t (*)();
using DeleteDriverFn = int (*)();
using SetLoggerFn = void (*)(Logger logger);
using SetAdapterLoggingFn = int (*)(Adapter adapter, uint32_t state);
using GetAdapterStateFn = int (*)(Adapter adapter, uint32_t* state);
using SetAdapterStateFn = int (*)(Adapter adapter, uint32_t state);
using GetConfigurationFn = int (*)(Adapter adapter, void* config, uint32_t* bytes);
using SetConfigurationFn = int (*)(Adapter adapter, const void* config, uint32_t bytes);

// The entry points in the order they are resolved.
struct Functions {
    CreateAdapterFn createAdapter = nullptr;
    OpenAdapterFn openAdapter = nullptr;
    CloseAdapterFn closeAdapter = nullptr;
    GetAdapterLuidFn getAdapterLuid = nullptr;
    GetRunningDriverVersionFn getRunningDriverVersion = nullptr;
    DeleteDriverFn deleteDriver = nullptr;
    SetLoggerFn setLogger = nullptr;
    SetAdapterLoggingFn setAdapterLogging = nullptr;
    GetAdapterStateFn getAdapterState = nullptr;
    SetAdapterStateFn setAdapterState = nullptr;
    GetConfigurationFn getConfiguration = nullptr;
    SetConfigurationFn setConfiguration = nullptr;
};

} // namespace wgnt

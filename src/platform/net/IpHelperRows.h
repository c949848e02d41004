#pragma once

#include "platform/net/IpHelperTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The row-based IP Helper records (netioapi.h, ifmib.h and the DNS
// settings record), with the SDK's layouts on 64-bit Windows, so that a
// caller's own declaration of the same record can be handed over as it is.
namespace kyv::platform {

struct GUID_BYTES {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// SOCKADDR_INET: the family word decides which view holds the address.
union SOCKADDR_INET {
    struct {
        uint16_t sin_family;
        uint16_t sin_port;
        uint8_t sin_addr[4];
        uint8_t sin_zero[8];
    } Ipv4;
    struct {
        uint16_t sin6_family;
        uint16_t sin6_port;
        uint32_t sin6_flowinfo;
        uint8_t sin6_addr[16];
        uint32_t sin6_scope_id;
    } Ipv6;
    uint16_t si_family;
};

struct IP_ADDRESS_PREFIX {
    SOCKADDR_INET Prefix;
    uint8_t PrefixLength;
};

struct MIB_IPFORWARD_ROW2 {
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    IP_ADDRESS_PREFIX DestinationPrefix;
    SOCKADDR_INET NextHop;
    uint8_t SitePrefixLength;
    uint32_t ValidLifetime;
    uint32_t PreferredLifetime;
    uint32_t Metric;
    uint32_t Protocol;
    uint8_t Loopback;
    uint8_t AutoconfigureAddress;
    uint8_t Publish;
    uint8_t Immortal;
    uint32_t Age;
    uint32_t Origin;
};

struct MIB_IPFORWARD_TABLE2 {
    uint32_t NumEntries;
    MIB_IPFORWARD_ROW2 Table[1];
};

struct MIB_IPINTERFACE_ROW {
    uint16_t Family;
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    uint32_t MaxReassemblySize;
    uint64_t InterfaceIdentifier;
    uint32_t MinRouterAdvertisementInterval;
    uint32_t MaxRouterAdvertisementInterval;
    uint8_t AdvertisingEnabled;
    uint8_t ForwardingEnabled;
    uint8_t WeakHostSend;
    uint8_t WeakHostReceive;
    uint8_t UseAutomaticMetric;
    uint8_t UseNeighborUnreachabilityDetection;
    uint8_t ManagedAddressConfigurationSupported;
    uint8_t OtherStatefulConfigurationSupported;
    uint8_t AdvertiseDefaultRoute;
    uint32_t RouterDiscoveryBehavior;
    uint32_t DadTransmits;
    uint32_t BaseReachableTime;
    uint32_t RetransmitTime;
    uint32_t PathMtuDiscoveryTimeout;
    uint32_t LinkLocalAddressBehavior;
    uint32_t LinkLocalAddressTimeout;
    uint32_t ZoneIndices[16];
    uint32_t SitePrefixLength;
    uint32_t Metric;
    uint32_t NlMtu;
    uint8_t Connected;
    uint8_t SupportsWakeUpPatterns;
    uint8_t SupportsNeighborDiscovery;
    uint8_t SupportsRouterDiscovery;
    uint32_t ReachableTime;
    uint8_t TransmitOffload;
    uint8_t ReceiveOffload;
    uint8_t DisableDefaultRoutes;
};

struct MIB_UNICASTIPADDRESS_ROW {
    SOCKADDR_INET Address;
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    uint32_t PrefixOrigin;
    uint32_t SuffixOrigin;
    uint32_t ValidLifetime;
    uint32_t PreferredLifetime;
    uint8_t OnLinkPrefixLength;
    uint8_t SkipAsSource;
    uint32_t DadState;
    uint32_t ScopeId;
    int64_t CreationTimeStamp;
};

struct MIB_IFROW {
    char16_t wszName[256];
    uint32_t dwIndex;
    uint32_t dwType;
    uint32_t dwMtu;
    uint32_t dwSpeed;
    uint32_t dwPhysAddrLen;
    uint8_t bPhysAddr[8];
    uint32_t dwAdminStatus;
    uint32_t dwOperStatus;
    uint32_t dwLastChange;
    uint32_t dwInOctets;
    uint32_t dwInUcastPkts;
    uint32_t dwInNUcastPkts;
    uint32_t dwInDiscards;
    uint32_t dwInErrors;
    uint32_t dwInUnknownProtos;
    uint32_t dwOutOctets;
    uint32_t dwOutUcastPkts;
    uint32_t dwOutNUcastPkts;
    uint32_t dwOutDiscards;
    uint32_t dwOutErrors;
    uint32_t dwOutQLen;
    uint32_t dwDescrLen;
    uint8_t bDescr[256];
};

// DNS_INTERFACE_SETTINGS, version 1. Lists are texts of addresses or
// names separated by commas or spaces.
struct DNS_INTERFACE_SETTINGS {
    uint32_t Version;
    uint64_t Flags;
    char16_t* Domain;
    char16_t* NameServer;
    char16_t* SearchList;
    uint32_t RegistrationEnabled;
    uint32_t RegisterAdapterName;
    uint32_t EnableLLMNR;
    uint32_t QueryAdapterName;
    char16_t* ProfileNameServer;
};

// MIB_IF_ROW2 as GetIfEntry2Ex fills it, in the SDK's full layout
// (IpHelperTypes' MIB_IF_ROW2 is the short row of the simulated table).
struct MIB_IF_ROW2_SDK {
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    GUID_BYTES InterfaceGuid;
    char16_t Alias[257];
    char16_t Description[257];
    uint32_t PhysicalAddressLength;
    uint8_t PhysicalAddress[32];
    uint8_t PermanentPhysicalAddress[32];
    uint32_t Mtu;
    uint32_t Type;
    uint32_t TunnelType;
    uint32_t MediaType;
    uint32_t PhysicalMediumType;
    uint32_t AccessType;
    uint32_t DirectionType;
    uint8_t InterfaceAndOperStatusFlags;
    uint32_t OperStatus;
    uint32_t AdminStatus;
    uint32_t MediaConnectState;
    GUID_BYTES NetworkGuid;
    uint32_t ConnectionType;
    uint64_t TransmitLinkSpeed;
    uint64_t ReceiveLinkSpeed;
    uint64_t Counters[18]; // InOctets .. OutQLen
};

static_assert(sizeof(SOCKADDR_INET) == 28);
static_assert(sizeof(MIB_IF_ROW2_SDK) == 1352 && offsetof(MIB_IF_ROW2_SDK, OperStatus) == 1156);
static_assert(sizeof(IP_ADDRESS_PREFIX) == 32);
static_assert(sizeof(MIB_IPFORWARD_ROW2) == 104 && offsetof(MIB_IPFORWARD_ROW2, NextHop) == 44);
static_assert(offsetof(MIB_IPFORWARD_TABLE2, Table) == 8);
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168 && offsetof(MIB_IPINTERFACE_ROW, SitePrefixLength) == 144);
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80 && offsetof(MIB_UNICASTIPADDRESS_ROW, OnLinkPrefixLength) == 60);
static_assert(sizeof(MIB_IFROW) == 860 && offsetof(MIB_IFROW, dwAdminStatus) == 540);
static_assert(sizeof(DNS_INTERFACE_SETTINGS) == 64);

constexpr uint32_t DNS_INTERFACE_SETTINGS_VERSION1 = 1;
constexpr uint64_t DNS_SETTING_IPV6 = 0x1;
constexpr uint64_t DNS_SETTING_NAMESERVER = 0x2;
constexpr uint64_t DNS_SETTING_SEARCHLIST = 0x4;
constexpr uint64_t DNS_SETTING_DOMAIN = 0x20;

constexpr uint32_t MIB_IF_ADMIN_STATUS_UP = 1;
constexpr uint32_t MIB_IF_ADMIN_STATUS_DOWN = 2;

constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;

// The row-based IP Helper calls (GetIpForwardTable2 and kin) over the same
// interface and route tables as IpHelper: a route written here is the one
// `route print` and GetIpForwardTable show. Interfaces are named by LUID
// when it is set, else by index. Codes beyond IpHelper's rules: 2 for an
// interface that is gone (interface rows, SetIfEntry, unicast addresses),
// 1168 for an alias or GUID no interface has, 5010 for an address the
// interface already has. The "route-bad-arguments" fault fails the next
// route add of either API with 160.
class IpHelperRows {
public:
    static uint32_t GetIpForwardTable2(uint16_t family, MIB_IPFORWARD_TABLE2** table);
    static void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row);
    static uint32_t CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
    static uint32_t DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);

    static uint32_t GetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row);
    static uint32_t SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row);

    static void InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row);
    static uint32_t CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row);

    // The older interface row by dwIndex; the administrative status is up
    // while the interface is operationally up.
    static uint32_t GetIfEntry(MIB_IFROW* row);
    // A Linux-backed interface is switched on its Linux side.
    static uint32_t SetIfEntry(MIB_IFROW* row);
    // The interface named by InterfaceLuid, else InterfaceIndex; level 0 or 1.
    static uint32_t GetIfEntry2Ex(uint32_t level, MIB_IF_ROW2_SDK* row);

    static uint32_t ConvertInterfaceLuidToGuid(const uint64_t* luid, GUID_BYTES* guid);
    static uint32_t ConvertInterfaceGuidToLuid(const GUID_BYTES* guid, uint64_t* luid);
    static uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid);

    static uint32_t SetInterfaceDnsSettings(const GUID_BYTES* guid, const DNS_INTERFACE_SETTINGS* settings);

    // The DNS search list SetInterfaceDnsSettings last gave an interface.
    // (The interface rows keep their site prefix length as written, as the
    // stack keeps what it is given.)
    static std::string searchList(uint32_t ifIndex);
};

} // namespace kyv::platform

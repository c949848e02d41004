/*
 * Gives the agent the plain data it exchanges with Windows networking, packet-filter, DNS, version
 * and device procedures. Nothing here has behaviour: a caller creates a record, sets the members a
 * procedure reads, passes its address and reads back what the system wrote. Member order and width
 * are the contract, the gaps come from natural alignment, and the asserts further down pin sizes
 * and chosen offsets at build time. Small records such as Guid and SockAddrInet are nested in
 * larger ones, so changing one moves the members of the records that hold it.
 */
#pragma once

// The records and constants of the system procedures the agent binds, with
// the Windows SDK's layouts on 64-bit Windows (checked below), so that a
// record is handed to its procedure as it stands. Records belong to the
// caller.

#include <cstddef>
#include <cstdint>

#include "platform/net/IpHelperTypes.h"

namespace kyv::agent::windowsapi {

// The member defaults leave this an aggregate, so the constants at the end can be brace-filled at
// compile time. Its strictest member needs 4-byte alignment, which lets it sit at offsets such as
// 12 in MibIfRow2.
struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};

using Handle = void*;

// SOCKADDR_INET: Family says which view holds the address.
union SockAddrInet {
    // Each view starts with the family at offset 0, so Family can be read before the right view is
    // known. The IPv4 view takes 16 bytes and the IPv6 view 28, which sets the size of the union.
    struct {
        std::uint16_t Family;
        // In network byte order: port 443 is 0x01BB, stored as the bytes 01 BB, which a
        // little-endian machine reads as 0xBB01.
        std::uint16_t Port;
        std::uint8_t Addr[4];
        std::uint8_t Zero[8];
    } Ipv4;
    struct {
        std::uint16_t Family;
        std::uint16_t Port;
        std::uint32_t FlowInfo;
        std::uint8_t Addr[16];
        std::uint32_t ScopeId;
    } Ipv6;
    std::uint16_t Family;
};

struct IpAddressPrefix {
    SockAddrInet Prefix;
    std::uint8_t PrefixLength;
};

struct MibIpForwardRow2 {
    std::uint64_t InterfaceLuid;
    std::uint32_t InterfaceIndex;
    IpAddressPrefix DestinationPrefix;
    SockAddrInet NextHop;
    std::uint8_t SitePrefixLength;
    std::uint32_t ValidLifetime;
    std::uint32_t PreferredLifetime;
    // Windows adds the interface's own metric to this one when it ranks routes: 5 here on an
    // interface with metric 25 competes as 30.
    std::uint32_t Metric;
    std::uint32_t Protocol;
    std::uint8_t Loopback;
    std::uint8_t AutoconfigureAddress;
    std::uint8_t Publish;
    std::uint8_t Immortal;
    std::uint32_t Age;
    std::uint32_t Origin;
};

// Table is declared with one row, but NumEntries rows follow in memory, so sizeof does not give
// the size of a filled table. Rows need 8-byte alignment, so row i starts at 8 + 104 * i and three
// rows end at byte 320.
struct MibIpForwardTable2 {
    std::uint32_t NumEntries;
    MibIpForwardRow2 Table[1];
};

struct MibIpInterfaceRow {
    // Two bytes of family are followed by six of padding, since the 64-bit InterfaceLuid must
    // start at offset 8.
    std::uint16_t Family;
    std::uint64_t InterfaceLuid;
    std::uint32_t InterfaceIndex;
    std::uint32_t MaxReassemblySize;
    std::uint64_t InterfaceIdentifier;
    std::uint32_t MinRouterAdvertisementInterval;
    std::uint32_t MaxRouterAdvertisementInterval;
    std::uint8_t AdvertisingEnabled;
    std::uint8_t ForwardingEnabled;
    std::uint8_t WeakHostSend;
    std::uint8_t WeakHostReceive;
    // Must be 0 for a Metric set by the caller to hold; otherwise Windows works the metric out
    // itself.
    std::uint8_t UseAutomaticMetric;
    std::uint8_t UseNeighborUnreachabilityDetection;
    std::uint8_t ManagedAddressConfigurationSupported;
    std::uint8_t OtherStatefulConfigurationSupported;
    std::uint8_t AdvertiseDefaultRoute;
    std::uint32_t RouterDiscoveryBehavior;
    std::uint32_t DadTransmits;
    std::uint32_t BaseReachableTime;
    std::uint32_t RetransmitTime;
    std::uint32_t PathMtuDiscoveryTimeout;
    std::uint32_t LinkLocalAddressBehavior;
    std::uint32_t LinkLocalAddressTimeout;
    std::uint32_t ZoneIndices[16];
    std::uint32_t SitePrefixLength;
    std::uint32_t Metric;
    std::uint32_t NlMtu;
    std::uint8_t Connected;
    std::uint8_t SupportsWakeUpPatterns;
    std::uint8_t SupportsNeighborDiscovery;
    std::uint8_t SupportsRouterDiscovery;
    std::uint32_t ReachableTime;
    std::uint8_t TransmitOffload;
    std::uint8_t ReceiveOffload;
    std::uint8_t DisableDefaultRoutes;
};

struct MibUnicastIpAddressRow {
    // These 28 bytes are followed by four of padding, so InterfaceLuid starts at 32 and
    // OnLinkPrefixLength lands at 60, as asserted below.
    SockAddrInet Address;
    std::uint64_t InterfaceLuid;
    std::uint32_t InterfaceIndex;
    std::uint32_t PrefixOrigin;
    std::uint32_t SuffixOrigin;
    std::uint32_t ValidLifetime;
    std::uint32_t PreferredLifetime;
    std::uint8_t OnLinkPrefixLength;
    std::uint8_t SkipAsSource;
    std::uint32_t DadState;
    std::uint32_t ScopeId;
    std::int64_t CreationTimeStamp;
};

// MIB_IFROW, the row of SetIfEntry.
struct MibIfRow {
    char16_t Name[256];
    std::uint32_t Index;
    std::uint32_t Type;
    std::uint32_t Mtu;
    // In bits per second and only 32 bits wide, so it cannot express more than about 4.29 Gbit/s;
    // MibIfRow2 carries 64-bit speeds.
    std::uint32_t Speed;
    // Only this many leading bytes of PhysAddr mean anything, 6 for an Ethernet address.
    std::uint32_t PhysAddrLen;
    std::uint8_t PhysAddr[8];
    std::uint32_t AdminStatus;
    std::uint32_t OperStatus;
    std::uint32_t LastChange;
    std::uint32_t InOctets;
    std::uint32_t InUcastPkts;
    std::uint32_t InNUcastPkts;
    std::uint32_t InDiscards;
    std::uint32_t InErrors;
    std::uint32_t InUnknownProtos;
    std::uint32_t OutOctets;
    std::uint32_t OutUcastPkts;
    std::uint32_t OutNUcastPkts;
    std::uint32_t OutDiscards;
    std::uint32_t OutErrors;
    std::uint32_t OutQLen;
    std::uint32_t DescrLen;
    std::uint8_t Descr[256];
};

// MIB_IF_ROW2, the row of GetIfEntry2Ex.
struct MibIfRow2 {
    std::uint64_t InterfaceLuid;
    std::uint32_t InterfaceIndex;
    Guid InterfaceGuid;
    // Room for 256 UTF-16 units and the terminating null. The two texts take 514 bytes each,
    // running from offset 28 to 1056, so the next member needs no padding.
    char16_t Alias[257];
    char16_t Description[257];
    std::uint32_t PhysicalAddressLength;
    std::uint8_t PhysicalAddress[32];
    std::uint8_t PermanentPhysicalAddress[32];
    std::uint32_t Mtu;
    std::uint32_t Type;
    std::uint32_t TunnelType;
    std::uint32_t MediaType;
    std::uint32_t PhysicalMediumType;
    std::uint32_t AccessType;
    std::uint32_t DirectionType;
    // The SDK declares a group of one-bit flags here; they share this single byte, and three bytes
    // of padding bring OperStatus to 1156.
    std::uint8_t InterfaceAndOperStatusFlags;
    std::uint32_t OperStatus;
    std::uint32_t AdminStatus;
    std::uint32_t MediaConnectState;
    Guid NetworkGuid;
    std::uint32_t ConnectionType;
    std::uint64_t TransmitLinkSpeed;
    std::uint64_t ReceiveLinkSpeed;
    std::uint64_t Counters[18];
};

struct DnsInterfaceSettings {
    std::uint32_t Version;
    // Says which of the members below the system should apply; a member whose bit is clear is
    // ignored. The strings are pointers, so their buffers must live until the call returns.
    std::uint64_t Flags;
    char16_t* Domain;
    char16_t* NameServer;
    char16_t* SearchList;
    std::uint32_t RegistrationEnabled;
    std::uint32_t RegisterAdapterName;
    std::uint32_t EnableLLMNR;
    std::uint32_t QueryAdapterName;
    char16_t* ProfileNameServer;
};

struct FwpmDisplayData0 {
    char16_t* Name;
    char16_t* Description;
};

struct FwpByteBlob {
    std::uint32_t Size;
    std::uint8_t* Data;
};

// FWP_VALUE0: the union is one word, the number itself up to FWP_UINT32,
// a pointer for FWP_UINT64 and the other types.
struct FwpValue0 {
    std::uint32_t Type;
    // When this holds a pointer, the number or blob it points to must stay alive until the
    // procedure that takes the value has returned.
    std::uint64_t Value;
};

struct FwpmFilterCondition0 {
    Guid FieldKey;
    std::uint32_t MatchType;
    FwpValue0 ConditionValue;
};

// It has no member wider than 4 bytes, so it stays at 20 bytes without tail padding.
struct FwpmAction0 {
    std::uint32_t Type;
    Guid FilterType;
};

struct FwpmFilter0 {
    Guid FilterKey;
    FwpmDisplayData0 DisplayData;
    std::uint32_t Flags;
    Guid* ProviderKey;
    FwpByteBlob ProviderData;
    Guid LayerKey;
    Guid SubLayerKey;
    FwpValue0 Weight;
    // Must match the number of elements FilterCondition points to, as the pointer alone carries no
    // length.
    std::uint32_t NumFilterConditions;
    FwpmFilterCondition0* FilterCondition;
    FwpmAction0 Action;
    // The SDK has a union with a 64-bit member here, hence the forced alignment. Action ends at
    // 148, so this starts at 152; without alignas it would start at 148 while the size and
    // FilterId asserts still passed.
    alignas(8) std::uint8_t ProviderContext[16];
    Guid* Reserved;
    std::uint64_t FilterId;
    FwpValue0 EffectiveWeight;
};

struct FwpmSession0 {
    Guid SessionKey;
    FwpmDisplayData0 DisplayData;
    std::uint32_t Flags;
    std::uint32_t TxnWaitTimeoutInMSec;
    std::uint32_t ProcessId;
    void* Sid;
    char16_t* Username;
    // A four-byte BOOL, unlike the one-byte flags of the route and interface rows.
    std::int32_t KernelMode;
};

struct OSVersionInfoExW {
    // The caller sets this to sizeof, 284, before the call; Windows uses it to tell which form of
    // the record it was given.
    std::uint32_t OSVersionInfoSize;
    std::uint32_t MajorVersion;
    std::uint32_t MinorVersion;
    std::uint32_t BuildNumber;
    std::uint32_t PlatformId;
    char16_t CSDVersion[128];
    std::uint16_t ServicePackMajor;
    std::uint16_t ServicePackMinor;
    std::uint16_t SuiteMask;
    std::uint8_t ProductType;
    std::uint8_t Reserved;
};

struct DeviceInfoData {
    // To be set to sizeof, 32 on 64-bit Windows, before the record is passed in.
    std::uint32_t Size;
    Guid ClassGuid;
    std::uint32_t DevInst;
    std::uintptr_t Reserved;
};

// DEVPROPKEY.
struct DevPropKey {
    Guid FmtId;
    std::uint32_t Pid;
};

// The adapter list of GetAdaptersAddresses is read through the system's
// own record declaration.
using IpAdapterAddresses = platform::IP_ADAPTER_ADDRESSES;

// A changed width, order or alignment that moves one of these numbers stops the build instead of
// letting Windows read or write the wrong bytes. The sizes of records with pointers assume 8-byte
// pointers.
static_assert(sizeof(Guid) == 16);
static_assert(sizeof(SockAddrInet) == 28);
static_assert(sizeof(IpAddressPrefix) == 32);
static_assert(sizeof(MibIpForwardRow2) == 104 && offsetof(MibIpForwardRow2, NextHop) == 44 && offsetof(MibIpForwardRow2, Origin) == 100);
static_assert(offsetof(MibIpForwardTable2, Table) == 8);
static_assert(sizeof(MibIpInterfaceRow) == 168 && offsetof(MibIpInterfaceRow, SitePrefixLength) == 144);
static_assert(sizeof(MibUnicastIpAddressRow) == 80 && offsetof(MibUnicastIpAddressRow, OnLinkPrefixLength) == 60);
static_assert(sizeof(MibIfRow) == 860 && offsetof(MibIfRow, AdminStatus) == 540);
static_assert(sizeof(DnsInterfaceSettings) == 64);
static_assert(sizeof(MibIfRow2) == 1352 && offsetof(MibIfRow2, OperStatus) == 1156);
static_assert(sizeof(FwpValue0) == 16 && sizeof(FwpmFilterCondition0) == 40 && sizeof(FwpmAction0) == 20);
static_assert(sizeof(FwpmFilter0) == 200 && offsetof(FwpmFilter0, Action) == 128 && offsetof(FwpmFilter0, FilterId) == 176);
static_assert(sizeof(FwpmSession0) == 72);
static_assert(sizeof(OSVersionInfoExW) == 284);
static_assert(sizeof(DeviceInfoData) == 32);
static_assert(sizeof(DevPropKey) == 20);

// Address families (Windows numbers).
constexpr std::uint16_t AF_UNSPEC_WIN = 0;
constexpr std::uint16_t AF_INET_WIN = 2;
// Family numbers differ between systems (Linux uses 10 for IPv6), so a host header's constant
// cannot stand in for this one.
constexpr std::uint16_t AF_INET6_WIN = 23;

// Both actions carry the 0x1000 bit, which marks them as terminating.
constexpr std::uint32_t FWP_ACTION_BLOCK = 0x1001;
constexpr std::uint32_t FWP_ACTION_PERMIT = 0x1002;
// These four are values for FwpValue0::Type and decide whether its Value is read as a number or as
// a pointer.
constexpr std::uint32_t FWP_UINT8 = 1;
constexpr std::uint32_t FWP_UINT16 = 2;
constexpr std::uint32_t FWP_UINT32 = 3;
constexpr std::uint32_t FWP_UINT64 = 4;
constexpr std::uint32_t FWP_MATCH_EQUAL = 0;
constexpr std::uint32_t FWP_DIRECTION_OUTBOUND = 0;
// Filters added in a session opened with this flag are removed by Windows when the session ends,
// also when the process dies.
constexpr std::uint32_t FWPM_SESSION_FLAG_DYNAMIC = 1;
constexpr std::uint32_t RPC_C_AUTHN_WINNT = 10;
constexpr std::uint32_t MIB_IPPROTO_NETMGMT = 3;
constexpr std::uint32_t NlroManual = 0;
constexpr std::uint32_t DNS_INTERFACE_SETTINGS_VERSION1 = 1;
// Bits for DnsInterfaceSettings::Flags, combined with OR: an IPv6 name server and search list
// together give 0x1 | 0x2 | 0x4 = 0x7.
constexpr std::uint64_t DNS_SETTING_IPV6 = 0x1;
constexpr std::uint64_t DNS_SETTING_NAMESERVER = 0x2;
constexpr std::uint64_t DNS_SETTING_SEARCHLIST = 0x4;
constexpr std::uint64_t DNS_SETTING_DOMAIN = 0x20;
constexpr std::uint32_t GAA_FLAG_INCLUDE_PREFIX = 0x10;
constexpr std::uint32_t MibIfEntryNormal = 1;
constexpr std::uint32_t IfOperStatusUp = 1;
constexpr std::uint32_t MIB_IF_ADMIN_STATUS_DOWN = 2;

using ImageFileMachineType = std::uint16_t;
constexpr ImageFileMachineType IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr ImageFileMachineType IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
// Separate bits, so test them with AND: a value of 3 means both user and kernel mode are enabled.
constexpr std::uint32_t MachineAttrUserEnabled = 1;
constexpr std::uint32_t MachineAttrKernelEnabled = 2;
constexpr std::uint32_t MachineAttrWow64Container = 4;

// Bits combined with OR: the present devices of all classes are 0x2 | 0x4 = 0x6.
constexpr std::uint32_t DIGCF_DEFAULT = 0x1;
constexpr std::uint32_t DIGCF_PRESENT = 0x2;
constexpr std::uint32_t DIGCF_ALLCLASSES = 0x4;
constexpr std::uint32_t DIGCF_PROFILE = 0x8;
constexpr std::uint32_t DIGCF_DEVICEINTERFACE = 0x10;

// Layer ids go into a filter's LayerKey, condition ids into a condition's FieldKey, and the
// sublayer id into SubLayerKey. IPv4 and IPv6 have separate layers, so a rule for both families
// needs two filters.
constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr Guid FWPM_LAYER_DATAGRAM_DATA_V4{0x3d08bf4e, 0x45f6, 0x4930, {0xa9, 0x22, 0x41, 0x70, 0x98, 0xe2, 0x00, 0x27}};
constexpr Guid FWPM_LAYER_DATAGRAM_DATA_V6{0xfa45fe2f, 0x3cba, 0x4427, {0x87, 0xfc, 0x57, 0xb9, 0xa4, 0xb1, 0x0d, 0x00}};
constexpr Guid FWPM_CONDITION_IP_REMOTE_PORT{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr Guid FWPM_CONDITION_IP_LOCAL_INTERFACE{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr Guid FWPM_CONDITION_DIRECTION{0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};
constexpr Guid FWPM_SUBLAYER_UNIVERSAL{0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x6f}};

} // namespace kyv::agent::windowsapi

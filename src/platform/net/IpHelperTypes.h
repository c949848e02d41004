#pragma once

#include "platform/host/Win32Error.h"

#include <cstdint>
#include <sys/socket.h>

// The IP Helper's records as its callers see them: the same fields, pointer
// chains inside the caller's buffer and Win32 result codes. Socket-address
// families carry the Windows numbers (kAfInet6 is 23), which differ from the
// host's for IPv6.
namespace kyv::platform {

constexpr uint16_t kAfUnspec = 0;
constexpr uint16_t kAfInet = 2;
constexpr uint16_t kAfInet6 = 23;

// GetAdaptersAddresses flags.
constexpr uint32_t GAA_FLAG_SKIP_UNICAST = 0x1;
constexpr uint32_t GAA_FLAG_SKIP_ANYCAST = 0x2;
constexpr uint32_t GAA_FLAG_SKIP_MULTICAST = 0x4;
constexpr uint32_t GAA_FLAG_SKIP_DNS_SERVER = 0x8;
constexpr uint32_t GAA_FLAG_INCLUDE_PREFIX = 0x10;
constexpr uint32_t GAA_FLAG_SKIP_FRIENDLY_NAME = 0x20;
constexpr uint32_t GAA_FLAG_INCLUDE_GATEWAYS = 0x80;
constexpr uint32_t GAA_FLAG_INCLUDE_ALL_INTERFACES = 0x100;
constexpr uint32_t GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER = 0x400;

// IP_ADAPTER_ADDRESSES::Flags.
constexpr uint32_t IP_ADAPTER_DDNS_ENABLED = 0x1;
constexpr uint32_t IP_ADAPTER_IPV4_ENABLED = 0x80;
constexpr uint32_t IP_ADAPTER_IPV6_ENABLED = 0x100;

// Operational status (IF_OPER_STATUS).
constexpr uint32_t IfOperStatusUp = 1;
constexpr uint32_t IfOperStatusDown = 2;
constexpr uint32_t IfOperStatusTesting = 3;
constexpr uint32_t IfOperStatusUnknown = 4;
constexpr uint32_t IfOperStatusDormant = 5;
constexpr uint32_t IfOperStatusNotPresent = 6;
constexpr uint32_t IfOperStatusLowerLayerDown = 7;

// Interface types used by the product.
constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr uint32_t IF_TYPE_PPP = 23;
constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr uint32_t IF_TYPE_PROP_VIRTUAL = 53;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;

// Route types and protocols of the legacy forwarding row.
constexpr uint32_t MIB_IPROUTE_TYPE_DIRECT = 3;
constexpr uint32_t MIB_IPROUTE_TYPE_INDIRECT = 4;
constexpr uint32_t MIB_IPPROTO_NETMGMT = 3;

// Win32 codes the IP Helper answers with, by the names its callers use.
constexpr uint32_t NO_ERROR = Win32Error::kSuccess;
constexpr uint32_t ERROR_INVALID_PARAMETER = Win32Error::kInvalidParameter;
constexpr uint32_t ERROR_BAD_NET_NAME = Win32Error::kBadNetName;
constexpr uint32_t ERROR_IO_PENDING = Win32Error::kIoPending;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = Win32Error::kBufferOverflow;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = Win32Error::kInsufficientBuffer;
constexpr uint32_t ERROR_BAD_ARGUMENTS = Win32Error::kBadArguments;
constexpr uint32_t ERROR_NO_DATA = Win32Error::kNoData;
constexpr uint32_t ERROR_NOT_FOUND = Win32Error::kNotFound;
constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = Win32Error::kObjectAlreadyExists;

// A socket address as stored in the buffer: sockaddr_in for IPv4
// (family kAfInet), sockaddr_in6 layout for IPv6 (family kAfInet6).
struct SOCKET_ADDRESS {
    ::sockaddr* lpSockaddr;
    int iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    uint8_t OnLinkPrefixLength;
};

struct IP_ADAPTER_GATEWAY_ADDRESS {
    IP_ADAPTER_GATEWAY_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_ADDRESSES {
    IP_ADAPTER_ADDRESSES* Next;
    uint32_t IfIndex;
    char* AdapterName; // the braced GUID
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
    char16_t* DnsSuffix;
    char16_t* Description;
    char16_t* FriendlyName;
    uint8_t PhysicalAddress[8];
    uint32_t PhysicalAddressLength;
    uint32_t Flags;
    uint32_t Mtu;
    uint32_t IfType;
    uint32_t OperStatus;
    uint32_t Ipv6IfIndex;
    IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
    uint32_t Ipv4Metric;
    uint32_t Ipv6Metric;
    uint64_t Luid;
};

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    char IpAddress[16];
    char IpMask[16];
    uint32_t Context;
};

// The legacy IPv4 list of GetAdaptersInfo; texts in the ANSI code page.
struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    uint32_t ComboIndex;
    char AdapterName[260];
    char Description[132];
    uint32_t AddressLength;
    uint8_t Address[8];
    uint32_t Index;
    uint32_t Type;
    uint32_t DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
};

struct MIB_IF_ROW2 {
    uint64_t InterfaceLuid;
    uint32_t InterfaceIndex;
    char InterfaceGuid[39]; // the braced GUID
    char16_t Alias[257];
    char16_t Description[257];
    uint32_t PhysicalAddressLength;
    uint8_t PhysicalAddress[32];
    uint32_t Mtu;
    uint32_t Type;
    uint32_t OperStatus;
};

struct MIB_IF_TABLE2 {
    uint32_t NumEntries;
    MIB_IF_ROW2 Table[1];
};

// Addresses in network byte order, as the row stores them.
struct MIB_IPFORWARDROW {
    uint32_t dwForwardDest;
    uint32_t dwForwardMask;
    uint32_t dwForwardPolicy;
    uint32_t dwForwardNextHop;
    uint32_t dwForwardIfIndex;
    uint32_t dwForwardType;
    uint32_t dwForwardProto;
    uint32_t dwForwardAge;
    uint32_t dwForwardNextHopAS;
    uint32_t dwForwardMetric1;
    uint32_t dwForwardMetric2;
    uint32_t dwForwardMetric3;
    uint32_t dwForwardMetric4;
    uint32_t dwForwardMetric5;
};

struct MIB_IPFORWARDTABLE {
    uint32_t dwNumEntries;
    MIB_IPFORWARDROW table[1];
};

// MIB_IPNETROW::dwType.
constexpr uint32_t MIB_IPNET_TYPE_OTHER = 1;
constexpr uint32_t MIB_IPNET_TYPE_INVALID = 2;
constexpr uint32_t MIB_IPNET_TYPE_DYNAMIC = 3;
constexpr uint32_t MIB_IPNET_TYPE_STATIC = 4;
constexpr uint32_t MAXLEN_PHYSADDR = 8;

struct MIB_IPNETROW {
    uint32_t dwIndex;
    uint32_t dwPhysAddrLen;
    uint8_t bPhysAddr[MAXLEN_PHYSADDR];
    uint32_t dwAddr; // network byte order
    uint32_t dwType;
};

struct MIB_IPNETTABLE {
    uint32_t dwNumEntries;
    MIB_IPNETROW table[1];
};

} // namespace kyv::platform

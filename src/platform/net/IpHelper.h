#pragma once

#include "platform/net/IpHelperTypes.h"

#include <cstdint>
#include <string>

namespace kyv::platform {

// The IP Helper of the simulated host (iphlpapi), over the interface and
// route tables of NetState: what every program of one root sees of the
// machine's network. Each call answers as its Win32 namesake, including the
// buffer protocols (111 or 122 with the size needed).
//
// Rules of the simulated route table, beyond what Windows documents:
// - metric 1 is the route's own metric, read back as written; the interface
//   metric is not added to it;
// - a row must name an interface that exists, is present and has IPv4
//   (87 otherwise, also for index 0xFFFFFFFF), its mask must be contiguous
//   and its destination must have no bits outside the mask (87);
// - a direct route (type 3) whose next hop is neither 0.0.0.0 nor inside a
//   subnet of the interface's IPv4 addresses is refused with 160;
// - (destination, mask, next hop, interface) is the key: a second add is
//   refused with 5010, a delete of a missing key answers 1168;
// - an empty IPv4 table answers 232.
// Simulated faults (NetState::setFault): "adapters-overflow" makes a
// GetAdaptersAddresses call that brings a buffer answer 111 (with the size
// unchanged), "route-bad-arguments" makes CreateIpForwardEntry answer 160,
// "route-add-fails" makes it answer 5, "route-invalid-parameter" makes the
// next CreateIpForwardEntry2 answer 87, and "route-table-unreadable" makes
// GetIpForwardTable answer 50.
class IpHelper {
public:
    static uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer,
                                         uint32_t* size);
    static uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* buffer, uint32_t* size);
    // The table is allocated by the call and released with FreeMibTable.
    static uint32_t GetIfTable2(MIB_IF_TABLE2** table);
    static void FreeMibTable(void* table);

    static uint32_t GetIpForwardTable(MIB_IPFORWARDTABLE* table, uint32_t* size, bool order);
    static uint32_t CreateIpForwardEntry(const MIB_IPFORWARDROW* row);
    static uint32_t DeleteIpForwardEntry(const MIB_IPFORWARDROW* row);

    // The ARP cache (ArpTable); 232 when it is empty. order sorts by address.
    static uint32_t GetIpNetTable(MIB_IPNETTABLE* table, uint32_t* size, bool order);
    // An ARP request for destination (network byte order), answered by the
    // simulated neighbours (ArpTable::neighbour): the MAC into mac, its
    // length into *length; 67 when no neighbour answers, as when no reply
    // comes; 31 (ERROR_GEN_FAILURE) for a buffer shorter than the MAC.
    static uint32_t SendARP(uint32_t destination, uint32_t source, void* mac, uint32_t* length);

    // ConvertInterfaceIndexToLuid: 2 (ERROR_FILE_NOT_FOUND) for an index no
    // interface has, present or not.
    static uint32_t ConvertInterfaceIndexToLuid(uint32_t index, uint64_t* luid);

    // ConvertLengthToIpv4Mask / ConvertIpv4MaskToLength (network byte order).
    static uint32_t ConvertLengthToIpv4Mask(uint32_t length, uint32_t* mask);
    static uint32_t ConvertIpv4MaskToLength(uint32_t mask, uint8_t* length);

    // The fault names above.
    static constexpr const char* kFaultAdaptersOverflow = "adapters-overflow";
    static constexpr const char* kFaultRouteBadArguments = "route-bad-arguments";
    static constexpr const char* kFaultRouteAddFails = "route-add-fails";
    static constexpr const char* kFaultRouteInvalidParameter = "route-invalid-parameter";
    static constexpr const char* kFaultRouteTableUnreadable = "route-table-unreadable";
};

} // namespace kyv::platform

/*
 * Finds the physical interface and its gateway in the Windows adapter and route tables, and
 * formats addresses and adapters for the log. The interface choice joins two tables: the adapter
 * list says which interfaces are connected, the route table which of them has the best IPv4
 * default route. The LUID chosen there is the key for the gateway lookup. Each lookup reads the
 * tables afresh and nothing is kept between calls, so two calls in a row may see different routes.
 */
#include "agent/components/sase/UtilsWindows.h"

#include <netinet/in.h>

#include <cstdio>

#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/logger/Logger.h"
#include "common/Utf16.h"

namespace kyv::agent::sase {
namespace {

bool isIpv4Default(const windowsapi::MibIpForwardRow2& row)
{
    const auto& prefix = row.DestinationPrefix;
    if (prefix.Prefix.Family != windowsapi::AF_INET_WIN || prefix.PrefixLength != 0) return false;
    const std::uint8_t* a = prefix.Prefix.Ipv4.Addr;
    return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}

// The pointer must lead to at least four bytes, in the order they are printed.
std::string ipv4(const std::uint8_t* addr)
{
    return byteSlicetoIpv4String(std::vector<std::uint8_t>(addr, addr + 4));
}

// A null name, or one whose conversion throws a range error, becomes empty, so one odd adapter
// name doesn't end the whole listing.
std::string narrow(const char16_t* text)
{
    if (!text) return {};
    try {
        return Utf16::toUtf8(text);
    } catch (const std::range_error&) {
        return {};
    }
}

} // namespace

std::string byteSlicetoIpv4String(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 4) return {};
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
        std::to_string(bytes[3]);
}

std::string maskFromPrefix(unsigned length)
{
    if (length > 32) return "<nil>";
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 20 the
    // shift is 12, which leaves 0xfffff000 and prints 255.255.240.0.
    std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t(0) << (32 - length);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." + std::to_string((mask >> 8) & 0xff) +
        "." + std::to_string(mask & 0xff);
}

Result<std::set<std::uint32_t>> getConnectedAdapters()
{
    auto list = windowsapi::GetAdapterAddresses();
    if (list.err) return {{}, Error::make("getConnectedAdapters: failed to get adapter addresses: " + list.err.text(), list.err)};
    std::set<std::uint32_t> connected;
    for (auto* a = list.value.first(); a; a = a->Next) {
        // Both conditions must hold: an adapter that is up but of another interface type is left
        // out. The index stored here is what the route rows are matched against.
        if (a->OperStatus == windowsapi::IfOperStatusUp && (a->IfType == kIfTypeEthernet || a->IfType == kIfTypeWireless))
            connected.insert(a->IfIndex);
    }
    return {connected, {}};
}

// Walks the route table once and keeps the best row so far. With usable metrics 25, 10 and 10 the
// third row wins, because only a larger metric is passed over.
Result<std::uint64_t> getPrimaryInterfaceLUID(const std::set<std::uint64_t>& skip)
{
    auto connected = getConnectedAdapters();
    if (connected.err)
        return {0, Error::make("getPrimaryInterfaceLUID: failed to get connected adapters: " + connected.err.text(), connected.err)};
    auto table = windowsapi::GetIpForwardTable2();
    if (table.err) return {0, Error::make("failed to get IP forward table: " + table.err.text(), table.err)};
    // The largest 32-bit value, so the first usable route is accepted whatever its metric.
    std::uint32_t lowest = 4294967295u;
    std::uint64_t chosen = 0;
    bool found = false;
    for (const auto& row : table.value) {
        if (!isIpv4Default(row) || row.Metric > lowest) continue;
        if (!connected.value.count(row.InterfaceIndex)) {
            logger::debug("getPrimaryInterfaceLUID: skipping route on non-primary adapter",
                          {{"ifIndex", row.InterfaceIndex}, {"ifLUID", row.InterfaceLuid}});
            continue;
        }
        if (skip.count(row.InterfaceLuid)) continue;
        // Lowered only after the adapter and skip checks. A route with metric 5 on a skipped
        // interface therefore can't shut out a physical one with metric 25.
        lowest = row.Metric;
        chosen = row.InterfaceLuid;
        found = true;
    }
    // The flag tells whether a row was accepted, so no LUID value has to serve as a "none" mark.
    if (!found) return {0, Error::make("getPrimaryInterfaceLUID: no primary interface found")};
    return {chosen, {}};
}

Result<std::string> gatewayIPForInterface(std::uint64_t luid)
{
    auto table = windowsapi::GetIpForwardTable2();
    if (table.err) return {{}, Error::make("failed to get IP forward table: " + table.err.text(), table.err)};
    logger::debug("gatewayIPForInterface: Looking for gateway IP", {{"interfaceLUID", luid}});
    for (const auto& row : table.value) {
        if (row.InterfaceLuid != luid || !isIpv4Default(row)) continue;
        const std::string gateway = ipv4(row.NextHop.Ipv4.Addr);
        if (gateway == "0.0.0.0")
            return {{}, Error::make("gatewayIPForInterface: gateway IP is unspecified for interface LUID " + std::to_string(luid))};
        return {gateway, {}};
    }
    // Reached only when the interface has no IPv4 default route. This second pass writes its other
    // routes to the debug log to help explain the error that follows.
    for (const auto& row : table.value) {
        if (row.InterfaceLuid != luid) continue;
        logger::debug("gatewayIPForInterface: Found non-default route",
                      {{"destination", ipv4(row.DestinationPrefix.Prefix.Ipv4.Addr)},
                       {"prefix", static_cast<unsigned>(row.DestinationPrefix.PrefixLength)},
                       {"gateway", ipv4(row.NextHop.Ipv4.Addr)}});
    }
    return {{}, Error::make("gatewayIPForInterface: no default route found for interface LUID " + std::to_string(luid))};
}

// Builds the whole table as one log entry, with " | " between the rows, and leaves out adapters
// that are not up. A failure to read the list is logged and goes no further.
void logInterfaceList(const std::string& title)
{
    auto list = windowsapi::GetAdapterAddresses();
    if (list.err) {
        logger::error("Failed to get interface list:", {{"err", list.err}});
        return;
    }
    auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d, const std::string& e,
                   const std::string& f) { return a + " " + b + " " + c + " " + d + " " + e + " " + f; };
    std::string out = title + " | Interface List | " + line("Idx", "MAC Address", "Name", "Description", "LUID", "IP Addresses");
    for (auto* a = list.value.first(); a; a = a->Next) {
        if (a->OperStatus != windowsapi::IfOperStatusUp) continue;
        std::string mac;
        // Stops at 8 bytes whatever length is reported, since the address array holds no more.
        // Each byte gives two hex digits, which fit the buffer with their terminator.
        for (std::uint32_t i = 0; i < a->PhysicalAddressLength && i < 8; ++i) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02x", a->PhysicalAddress[i]);
            mac += (mac.empty() ? "" : ":") + std::string(pair);
        }
        if (mac.empty()) mac = "<none>";
        std::string addresses;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            // The family is checked before the cast, because the list may also hold IPv6
            // addresses, which have another layout.
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            addresses += (addresses.empty() ? "" : ", ") + ipv4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
        }
        out += " | " + line(std::to_string(a->IfIndex), mac, narrow(a->FriendlyName), narrow(a->Description), std::to_string(a->Luid), addresses);
    }
    logger::info(out);
}

} // namespace kyv::agent::sase

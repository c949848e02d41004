/*
 * Serves the row-based calls of the simulated IP Helper: routes, IP interfaces, unicast addresses,
 * link status, identifier conversion and DNS settings. Reads copy what they need out of NetState;
 * writes look up, check and store inside one transaction. When an interface has a linuxName, the
 * change goes to the kernel through LinuxLink first, and an error that is not tolerated ends the
 * call before anything is stored. Two small tables of its own hold the site prefix and the DNS
 * search list, which are kept by interface index.
 */
#include "platform/net/IpHelperRows.h"

#include "platform/net/IpHelper.h"
#include "platform/net/LinuxLink.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <optional>

namespace kyv::platform {
namespace {

// The primary keys are what lets INSERT OR REPLACE overwrite an earlier setting: one site prefix
// per interface and family, one search list per interface.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS net_interface_rows(
    if_index INTEGER NOT NULL, family INTEGER NOT NULL, site_prefix INTEGER NOT NULL,
    PRIMARY KEY(if_index, family));
CREATE TABLE IF NOT EXISTS net_dns_search(if_index INTEGER PRIMARY KEY, search_list TEXT NOT NULL);
)";

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The rows' own tables beside NetState's, which every call here also reads.
HostState& state()
{
    // The result is dropped on purpose. Transactions on the state returned below use NetState's
    // tables as well as these two, so both sets are named before one starts.
    HostState::of(NetState::kTables);
    return HostState::of({"net_rows", kSchema});
}

// The address of a SOCKADDR_INET as text; empty for a family that is neither.
std::string addressText(const SOCKADDR_INET& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.si_family == kAfInet)
        ::inet_ntop(AF_INET, address.Ipv4.sin_addr, text, sizeof text);
    else if (address.si_family == kAfInet6)
        ::inet_ntop(AF_INET6, address.Ipv6.sin6_addr, text, sizeof text);
    return text;
}

// A colon in the text selects IPv6. The zone after '%' is cut off because inet_pton does not
// accept one, and the memset leaves the remaining fields, such as port and scope, at zero.
void fillAddress(SOCKADDR_INET& out, const std::string& text)
{
    std::memset(&out, 0, sizeof out);
    if (text.find(':') != std::string::npos) {
        out.si_family = kAfInet6;
        ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), out.Ipv6.sin6_addr);
    } else {
        out.si_family = kAfInet;
        ::inet_pton(AF_INET, text.c_str(), out.Ipv4.sin_addr);
    }
}

// The destination with the bits outside its prefix cleared, as the stack
// stores a route; empty when the prefix is too long for the family.
std::optional<std::string> network(const SOCKADDR_INET& address, uint32_t length)
{
    uint8_t bytes[16] = {};
    size_t size = address.si_family == kAfInet ? 4 : 16;
    // Also keeps the loop below meaningful: a length equal to the full width is allowed and clears
    // nothing.
    if (length > size * 8)
        return std::nullopt;
    std::memcpy(bytes, address.si_family == kAfInet ? address.Ipv4.sin_addr : address.Ipv6.sin6_addr, size);
    for (size_t bit = length; bit < size * 8; ++bit)
        bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return std::string(text);
}

// A nonzero LUID decides alone and the index is then ignored, even if the two disagree; the index
// counts only when the LUID is 0. The result is a copy, so a caller that changes it has to store
// it with NetState::updateInterface.
std::optional<NetInterface> byLuidOrIndex(HostState::Tx& tx, uint64_t luid, uint32_t index)
{
    for (auto& interface : NetState::interfaces(tx)) {
        if (luid ? interface.luid == luid : interface.index == index)
            return interface;
    }
    return std::nullopt;
}

// Braces, 32 uppercase hex digits and 4 dashes make 38 characters, which with the terminator fit
// the 40 of the buffer. Callers compare the result without regard to case.
std::string guidText(const GUID_BYTES& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool parseGuid(const std::string& text, GUID_BYTES& out)
{
    unsigned int part[11] = {};
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &part[0], &part[1], &part[2], &part[3],
                    &part[4], &part[5], &part[6], &part[7], &part[8], &part[9], &part[10]) != 11)
        return false;
    // Reached only when all eleven parts were read, so a text that does not match leaves out
    // untouched.
    out.Data1 = part[0];
    out.Data2 = static_cast<uint16_t>(part[1]);
    out.Data3 = static_cast<uint16_t>(part[2]);
    // Parts 3 to 10 are single bytes: the fourth group of the text gives the first two of Data4,
    // the last group the other six.
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = static_cast<uint8_t>(part[3 + i]);
    return true;
}

bool sameText(std::u16string_view wide, const std::string& utf8)
{
    // Aliases are compared case-insensitively in their ASCII letters, as the stack does.
    std::string narrow;
    for (char16_t c : wide) {
        // A name with any character outside ASCII matches nothing, since the comparison below
        // works on single bytes.
        if (c >= 0x80)
            return false;
        narrow += static_cast<char>(c);
    }
    // The sizes are compared first because std::equal is given no end for the second text and
    // would read past a shorter one.
    return narrow.size() == utf8.size() &&
        std::equal(narrow.begin(), narrow.end(), utf8.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Null gives an empty text. Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair
// becomes two; in a name server list such an item then fails inet_pton and the call is refused.
std::string narrowText(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// Splits a DNS list text at commas and spaces.
std::vector<std::string> listItems(const std::string& text)
{
    std::vector<std::string> out;
    std::string item;
    // The added comma flushes the last item. Empty items are skipped, so "a, b" gives two items
    // although a comma and a space stand between them. A semicolon separates as well.
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == ';') {
            if (!item.empty())
                out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

// Translates the errno values LinuxLink returns into Win32 codes. An error without a counterpart
// here, such as EPERM, comes out as ERROR_INVALID_PARAMETER.
uint32_t fromErrno(int error)
{
    return error == 0 ? NO_ERROR : error == EEXIST ? ERROR_OBJECT_ALREADY_EXISTS
        : error == ESRCH || error == ENOENT        ? ERROR_NOT_FOUND
                                                   : ERROR_INVALID_PARAMETER;
}

// The key of a route; metric, protocol and type are left out, so a route that differs only in
// these counts as the same one. Addresses are compared as text, so both sides must be spelled
// alike; toRoute's side is written by inet_ntop.
bool sameRoute(const NetRoute& a, const NetRoute& b)
{
    return a.destination == b.destination && a.prefixLength == b.prefixLength && a.nextHop == b.nextHop &&
        a.ifIndex == b.ifIndex;
}

// The route a row names, or the code that refuses the row.
uint32_t toRoute(HostState::Tx& tx, const MIB_IPFORWARD_ROW2& row, NetRoute& out, std::optional<NetInterface>& interface)
{
    // Prefix and next hop must be of one family. An on-link route therefore still needs the family
    // set in its next hop, with the address left at zero.
    uint16_t family = row.DestinationPrefix.Prefix.si_family;
    if ((family != kAfInet && family != kAfInet6) || row.NextHop.si_family != family)
        return ERROR_INVALID_PARAMETER;
    auto destination = network(row.DestinationPrefix.Prefix, row.DestinationPrefix.PrefixLength);
    if (!destination)
        return ERROR_INVALID_PARAMETER;
    // Handed to the caller even when the next check refuses it: the delete call uses it to tell a
    // missing interface from one that is hidden or lacks the family.
    interface = byLuidOrIndex(tx, row.InterfaceLuid, row.InterfaceIndex);
    if (!interface || interface->hidden || !(family == kAfInet ? interface->ipv4Enabled : interface->ipv6Enabled))
        return ERROR_INVALID_PARAMETER;
    out.destination = *destination;
    out.prefixLength = row.DestinationPrefix.PrefixLength;
    out.nextHop = addressText(row.NextHop);
    out.ifIndex = interface->index;
    // The type is derived, not taken from the caller: an all-zero next hop of either family makes
    // the route direct, any other makes it indirect.
    bool onLink = out.nextHop == "0.0.0.0" || out.nextHop == "::";
    out.type = onLink ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
    out.protocol = row.Protocol;
    out.metric = row.Metric;
    out.age = row.Age;
    return NO_ERROR;
}

} // namespace

uint32_t IpHelperRows::GetIpForwardTable2(uint16_t family, MIB_IPFORWARD_TABLE2** table)
{
    if (!table || (family != kAfUnspec && family != kAfInet && family != kAfInet6))
        return ERROR_INVALID_PARAMETER;
    std::vector<NetRoute> routes;
    std::vector<NetInterface> interfaces;
    // Both lists come from one read, so the LUIDs looked up below belong to the same state as the
    // routes.
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        routes = NetState::routes(tx);
        interfaces = NetState::interfaces(tx);
    });
    // kAfUnspec keeps both families; otherwise routes of the other family are dropped before the
    // size is worked out.
    std::erase_if(routes, [&](const NetRoute& route) {
        return family != kAfUnspec && route.isIpv6() != (family == kAfInet6);
    });
    // Room for at least one row, so that no routes still gives a real table with NumEntries 0 and
    // NO_ERROR. The older GetIpForwardTable answers 232 in that case.
    size_t bytes = offsetof(MIB_IPFORWARD_TABLE2, Table) + std::max<size_t>(routes.size(), 1) * sizeof(MIB_IPFORWARD_ROW2);
    // calloc, because the fields not set below have to read as zero. The block passes to the
    // caller once *table is set.
    auto* out = static_cast<MIB_IPFORWARD_TABLE2*>(std::calloc(1, bytes));
    if (!out)
        return 8; // ERROR_NOT_ENOUGH_MEMORY
    out->NumEntries = static_cast<uint32_t>(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        MIB_IPFORWARD_ROW2& row = out->Table[i];
        const NetRoute& route = routes[i];
        // A route whose interface is not in the list is still reported, with its index and a LUID
        // of 0.
        for (const auto& interface : interfaces) {
            if (interface.index == route.ifIndex)
                row.InterfaceLuid = interface.luid;
        }
        row.InterfaceIndex = route.ifIndex;
        fillAddress(row.DestinationPrefix.Prefix, route.destination);
        row.DestinationPrefix.PrefixLength = static_cast<uint8_t>(route.prefixLength);
        fillAddress(row.NextHop, route.nextHop);
        // Lifetimes and the immortal flag are not part of a stored route: each row reports the
        // same values, whatever was passed when it was created.
        row.ValidLifetime = kInfinite;
        row.PreferredLifetime = kInfinite;
        row.Metric = route.metric;
        row.Protocol = route.protocol;
        row.Immortal = 1;
        row.Age = route.age;
    }
    *table = out;
    return NO_ERROR;
}

// Leaves LUID, index, destination and next hop at zero, so the caller must fill in the interface
// and the address families before the row can be created. The row must not be null.
void IpHelperRows::InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row)
{
    std::memset(row, 0, sizeof *row);
    row->ValidLifetime = kInfinite;
    row->PreferredLifetime = kInfinite;
    row->Protocol = MIB_IPPROTO_NETMGMT;
    row->Loopback = 1;
    row->AutoconfigureAddress = 1;
    row->Immortal = 1;
}

uint32_t IpHelperRows::CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    if (!row)
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    // A return inside the lambda ends only the transaction's body; the code for the caller travels
    // out in result. The other writing calls here work the same way.
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        NetRoute route;
        std::optional<NetInterface> interface;
        result = toRoute(tx, *row, route, interface);
        if (result != NO_ERROR)
            return;
        // Faults are looked at only after the row has passed toRoute, so a malformed row gets its
        // own code whichever fault is set.
        if (NetState::takeFault(tx, IpHelper::kFaultRouteBadArguments)) {
            result = ERROR_BAD_ARGUMENTS;
            return;
        }
        if (NetState::takeFault(tx, IpHelper::kFaultRouteInvalidParameter)) {
            result = ERROR_INVALID_PARAMETER;
            return;
        }
        // The table is searched before the kernel is asked. The kernel alone could not answer
        // this, because a route kept for a link that is down is stored here but unknown there.
        for (const auto& existing : NetState::routes(tx)) {
            if (sameRoute(existing, route)) {
                result = ERROR_OBJECT_ALREADY_EXISTS;
                return;
            }
        }
        if (!interface->linuxName.empty()) {
            // Windows keeps a route of an interface that is down; the kernel
            // refuses it until the link is up, when the link's switch writes
            // the interface's routes (WireGuardLibrary::setAdapterState).
            const int error = LinuxLink::addRoute(interface->linuxName, route);
            result = error == ENETDOWN ? NO_ERROR : fromErrno(error);
            if (result != NO_ERROR)
                return;
        }
        // Comes last so that a route the kernel refused for any reason but a link that is down is
        // never listed.
        NetState::insertRoute(tx, route);
    });
    return result;
}

uint32_t IpHelperRows::DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    if (!row)
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        NetRoute route;
        std::optional<NetInterface> interface;
        result = toRoute(tx, *row, route, interface);
        if (result != NO_ERROR) {
            // A row naming an interface that is gone names no route either.
            if (!interface)
                result = ERROR_NOT_FOUND;
            return;
        }
        for (const auto& existing : NetState::routes(tx)) {
            if (!sameRoute(existing, route))
                continue;
            if (!interface->linuxName.empty()) {
                // Passes the stored route, not the caller's row, whose metric or protocol may
                // differ from what was added.
                uint32_t kernel = fromErrno(LinuxLink::deleteRoute(interface->linuxName, existing));
                // A route the kernel does not have is no failure: it may have been stored while
                // the link was down. Any other error keeps the stored route.
                if (kernel != NO_ERROR && kernel != ERROR_NOT_FOUND) {
                    result = kernel;
                    return;
                }
            }
            NetState::deleteRoute(tx, existing.id);
            return;
        }
        // Reached only when no stored route has the key; both outcomes of a match return from
        // inside the loop.
        result = ERROR_NOT_FOUND;
    });
    return result;
}

// The row is input and output at once: Family with LUID or index selects the interface, then the
// whole row is rewritten.
uint32_t IpHelperRows::GetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row)
{
    if (!row || (row->Family != kAfInet && row->Family != kAfInet6))
        return ERROR_INVALID_PARAMETER;
    std::optional<NetInterface> interface;
    std::vector<HostState::Row> stored;
    state().read([&](HostState::Tx& tx) {
        interface = byLuidOrIndex(tx, row->InterfaceLuid, row->InterfaceIndex);
        if (interface)
            stored = tx.query("SELECT site_prefix FROM net_interface_rows WHERE if_index = CAST(? AS INTEGER) AND "
                              "family = CAST(? AS INTEGER)",
                              {std::to_string(interface->index), std::to_string(row->Family)});
    });
    bool v6 = row->Family == kAfInet6;
    // A hidden interface, or one without the asked family, answers as if it did not exist.
    if (!interface || interface->hidden || !(v6 ? interface->ipv6Enabled : interface->ipv4Enabled))
        return ERROR_FILE_NOT_FOUND;
    uint16_t family = row->Family;
    // Family has to be saved before this, as it is read from the row itself. UseAutomaticMetric
    // stays 0 afterwards, so a row read here and passed on to SetIpInterfaceEntry has its metric
    // applied.
    std::memset(row, 0, sizeof *row);
    row->Family = family;
    row->InterfaceLuid = interface->luid;
    row->InterfaceIndex = interface->index;
    row->Metric = v6 ? interface->ipv6Metric : interface->ipv4Metric;
    row->NlMtu = interface->mtu;
    row->Connected = interface->operStatus == IfOperStatusUp;
    row->SupportsNeighborDiscovery = 1;
    row->SupportsRouterDiscovery = 1;
    // Without a stored value the prefix is 64 for IPv6 and 0 for IPv4. A stored 0 counts as a
    // value and is returned for either family.
    row->SitePrefixLength = !stored.empty() && stored[0][0] ? static_cast<uint32_t>(std::stoul(*stored[0][0])) : v6 ? 64
                                                                                                                    : 0;
    return NO_ERROR;
}

uint32_t IpHelperRows::SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row)
{
    if (!row || (row->Family != kAfInet && row->Family != kAfInet6))
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    state().transaction([&](HostState::Tx& tx) {
        auto interface = byLuidOrIndex(tx, row->InterfaceLuid, row->InterfaceIndex);
        bool v6 = row->Family == kAfInet6;
        if (!interface || interface->hidden || !(v6 ? interface->ipv6Enabled : interface->ipv4Enabled)) {
            result = ERROR_FILE_NOT_FOUND;
            return;
        }
        // Each family has its own metric. With UseAutomaticMetric set, the stored metric stays as
        // it is and the one in the row is ignored.
        if (!row->UseAutomaticMetric)
            (v6 ? interface->ipv6Metric : interface->ipv4Metric) = row->Metric;
        // An MTU of 0 means no change. The MTU is kept once per interface, so setting it through
        // an IPv6 row also changes what the IPv4 row reports.
        if (row->NlMtu != 0 && row->NlMtu != interface->mtu) {
            if (!interface->linuxName.empty()) {
                // A refusal returns before anything is stored, so a new metric in the same row is
                // dropped with the MTU.
                result = fromErrno(LinuxLink::setMtu(interface->linuxName, row->NlMtu));
                if (result != NO_ERROR)
                    return;
            }
            interface->mtu = row->NlMtu;
        }
        NetState::updateInterface(tx, *interface);
        // Written on each successful call with whatever the row holds: a row with SitePrefixLength
        // 0 replaces the IPv6 default of 64 by 0.
        tx.exec("INSERT OR REPLACE INTO net_interface_rows(if_index, family, site_prefix) VALUES(CAST(? AS INTEGER), "
                "CAST(? AS INTEGER), CAST(? AS INTEGER))",
                {std::to_string(interface->index), std::to_string(row->Family), std::to_string(row->SitePrefixLength)});
    });
    return result;
}

void IpHelperRows::InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row)
{
    std::memset(row, 0, sizeof *row);
    row->PrefixOrigin = 1; // IpPrefixOriginManual
    row->SuffixOrigin = 1; // IpSuffixOriginManual
    row->ValidLifetime = kInfinite;
    row->PreferredLifetime = kInfinite;
    // Marks the length as not given; CreateUnicastIpAddressEntry replaces it by a default for the
    // family.
    row->OnLinkPrefixLength = 0xFF;
    row->DadState = 4; // IpDadStatePreferred
}

uint32_t IpHelperRows::CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row)
{
    if (!row || (row->Address.si_family != kAfInet && row->Address.si_family != kAfInet6))
        return ERROR_INVALID_PARAMETER;
    bool v6 = row->Address.si_family == kAfInet6;
    // 0xFF becomes 64 for IPv6 and 32 for IPv4. It is resolved before the range check, which would
    // otherwise refuse it; an IPv4 length of 33 is refused.
    uint32_t length = row->OnLinkPrefixLength == 0xFF ? (v6 ? 64 : 32) : row->OnLinkPrefixLength;
    if (length > (v6 ? 128u : 32u))
        return ERROR_INVALID_PARAMETER;
    NetAddress address{addressText(row->Address), length};
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto interface = byLuidOrIndex(tx, row->InterfaceLuid, row->InterfaceIndex);
        if (!interface || interface->hidden) {
            result = ERROR_FILE_NOT_FOUND;
            return;
        }
        for (const auto& existing : interface->unicast) {
            if (existing.address == address.address) {
                result = ERROR_OBJECT_ALREADY_EXISTS;
                return;
            }
        }
        if (!interface->linuxName.empty()) {
            result = fromErrno(LinuxLink::addAddress(interface->linuxName, address));
            if (result != NO_ERROR)
                return;
        }
        // Changes only the copy from the lookup; the update after it is what stores the new
        // address.
        interface->unicast.push_back(address);
        NetState::updateInterface(tx, *interface);
    });
    return result;
}

uint32_t IpHelperRows::GetIfEntry(MIB_IFROW* row)
{
    if (!row)
        return ERROR_INVALID_PARAMETER;
    std::optional<NetInterface> interface;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { interface = NetState::interfaceByIndex(tx, row->dwIndex); });
    if (!interface)
        return ERROR_FILE_NOT_FOUND;
    // The index is the key of the call and sits in the row, so it is saved before the memset wipes
    // it.
    uint32_t index = row->dwIndex;
    std::memset(row, 0, sizeof *row);
    row->dwIndex = index;
    std::u16string alias(interface->alias.begin(), interface->alias.end());
    // At most 255 characters are copied, which leaves a zero from the memset as the terminator.
    std::copy_n(alias.begin(), std::min<size_t>(alias.size(), 255), row->wszName);
    row->dwType = interface->type;
    row->dwMtu = interface->mtu;
    row->dwOperStatus = interface->operStatus;
    // No separate admin status is stored. It follows the operational one, so anything other than
    // up reads as administratively down.
    row->dwAdminStatus = interface->operStatus == IfOperStatusUp ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
    // Cut one short of the array, so that a zero byte still follows the longest description.
    row->dwDescrLen = static_cast<uint32_t>(std::min<size_t>(interface->description.size(), sizeof row->bDescr - 1));
    std::memcpy(row->bDescr, interface->description.data(), row->dwDescrLen);
    return NO_ERROR;
}

uint32_t IpHelperRows::SetIfEntry(MIB_IFROW* row)
{
    // Only up and down can be set; any other admin status is refused before the interface is
    // looked up.
    if (!row || (row->dwAdminStatus != MIB_IF_ADMIN_STATUS_UP && row->dwAdminStatus != MIB_IF_ADMIN_STATUS_DOWN))
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto interface = NetState::interfaceByIndex(tx, row->dwIndex);
        if (!interface) {
            result = ERROR_FILE_NOT_FOUND;
            return;
        }
        bool up = row->dwAdminStatus == MIB_IF_ADMIN_STATUS_UP;
        // For a linked interface nothing is written to NetState, so the status cannot drift from
        // the kernel's. Only an interface without a linuxName stores its own.
        if (!interface->linuxName.empty()) {
            // Its status is the Linux interface's, read back from there.
            result = fromErrno(LinuxLink::setUp(interface->linuxName, up));
            return;
        }
        interface->operStatus = up ? IfOperStatusUp : IfOperStatusDown;
        NetState::updateInterface(tx, *interface);
    });
    return result;
}

uint32_t IpHelperRows::GetIfEntry2Ex(uint32_t level, MIB_IF_ROW2_SDK* row)
{
    // Levels 0 and 1 are both accepted and give the same row.
    if (!row || level > 1)
        return ERROR_INVALID_PARAMETER;
    std::optional<NetInterface> interface;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        interface = byLuidOrIndex(tx, row->InterfaceLuid, row->InterfaceIndex);
    });
    if (!interface)
        return ERROR_FILE_NOT_FOUND;
    std::memset(row, 0, sizeof *row);
    row->InterfaceLuid = interface->luid;
    row->InterfaceIndex = interface->index;
    std::u16string alias(interface->alias.begin(), interface->alias.end());
    std::copy_n(alias.begin(), std::min<size_t>(alias.size(), 256), row->Alias);
    std::u16string description(interface->description.begin(), interface->description.end());
    std::copy_n(description.begin(), std::min<size_t>(description.size(), 256), row->Description);
    row->Mtu = interface->mtu;
    row->Type = interface->type;
    // Unlike GetIpInterfaceEntry, this call does find a hidden interface and reports it as not
    // present. AdminStatus and MediaConnectState still follow the stored status.
    row->OperStatus = interface->hidden ? IfOperStatusNotPresent : interface->operStatus;
    row->AdminStatus = interface->operStatus == IfOperStatusUp ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
    row->MediaConnectState = interface->operStatus == IfOperStatusUp ? 1 : 2;
    return NO_ERROR;
}

uint32_t IpHelperRows::ConvertInterfaceLuidToGuid(const uint64_t* luid, GUID_BYTES* guid)
{
    if (!luid || !guid)
        return ERROR_INVALID_PARAMETER;
    std::optional<NetInterface> interface;
    // byLuidOrIndex takes a LUID of 0 as a request to search by index. Replacing it with all ones
    // keeps the search on LUIDs, so 0 is looked up as an ordinary unknown LUID.
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { interface = byLuidOrIndex(tx, *luid ? *luid : ~0ull, 0); });
    if (!interface)
        return ERROR_FILE_NOT_FOUND;
    // An interface whose stored GUID text cannot be parsed answers 87, which tells it from an
    // unknown LUID with 2.
    return parseGuid(interface->guid, *guid) ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

uint32_t IpHelperRows::ConvertInterfaceGuidToLuid(const GUID_BYTES* guid, uint64_t* luid)
{
    if (!guid || !luid)
        return ERROR_INVALID_PARAMETER;
    std::string wanted = guidText(*guid);
    uint32_t result = ERROR_NOT_FOUND;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        for (const auto& interface : NetState::interfaces(tx)) {
            if (::strcasecmp(interface.guid.c_str(), wanted.c_str()) == 0) {
                *luid = interface.luid;
                // The walk goes on after a hit, so if two interfaces shared a GUID the later one
                // would be returned. On no match *luid keeps its value.
                result = NO_ERROR;
            }
        }
    });
    return result;
}

uint32_t IpHelperRows::ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid)
{
    if (!alias || !luid)
        return ERROR_INVALID_PARAMETER;
    std::u16string_view wanted(alias);
    uint32_t result = ERROR_NOT_FOUND;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        for (const auto& interface : NetState::interfaces(tx)) {
            // The test of result makes the first match win when several interfaces carry the same
            // alias.
            if (result != NO_ERROR && sameText(wanted, interface.alias)) {
                *luid = interface.luid;
                result = NO_ERROR;
            }
        }
    });
    return result;
}

// Only the settings whose flag is set are changed; the others keep their stored value. All checks
// on the settings run before the transaction, so one bad server refuses the whole call and nothing
// is stored.
uint32_t IpHelperRows::SetInterfaceDnsSettings(const GUID_BYTES* guid, const DNS_INTERFACE_SETTINGS* settings)
{
    if (!guid || !settings || settings->Version != DNS_INTERFACE_SETTINGS_VERSION1)
        return ERROR_INVALID_PARAMETER;
    constexpr uint64_t known = DNS_SETTING_IPV6 | DNS_SETTING_NAMESERVER | DNS_SETTING_SEARCHLIST | DNS_SETTING_DOMAIN;
    if (settings->Flags & ~known)
        return ERROR_INVALID_PARAMETER; // settings this host does not keep are refused, not dropped
    // One call carries servers of one family only: with the IPv6 flag set, an IPv4 address in the
    // list is refused, and the reverse.
    bool v6 = settings->Flags & DNS_SETTING_IPV6;
    std::vector<NetAddress> servers;
    if (settings->Flags & DNS_SETTING_NAMESERVER) {
        for (const auto& item : listItems(narrowText(settings->NameServer))) {
            uint8_t bytes[16];
            // The parsed bytes are not used; the server is kept in the caller's spelling.
            if (::inet_pton(v6 ? AF_INET6 : AF_INET, item.c_str(), bytes) != 1)
                return ERROR_INVALID_PARAMETER;
            servers.push_back({item, 0});
        }
    }
    std::string wanted = guidText(*guid);
    uint32_t result = ERROR_NOT_FOUND;
    state().transaction([&](HostState::Tx& tx) {
        for (auto& interface : NetState::interfaces(tx)) {
            if (::strcasecmp(interface.guid.c_str(), wanted.c_str()) != 0)
                continue;
            if (settings->Flags & DNS_SETTING_NAMESERVER) {
                // The servers of the other family stay.
                std::erase_if(interface.dnsServers, [&](const NetAddress& server) { return server.isIpv6() == v6; });
                // New servers go behind those of the other family. With the flag set and an empty
                // list, the servers of this family are simply removed.
                interface.dnsServers.insert(interface.dnsServers.end(), servers.begin(), servers.end());
            }
            // A null Domain with the flag set clears the suffix, as narrowText gives an empty text
            // for it.
            if (settings->Flags & DNS_SETTING_DOMAIN)
                interface.dnsSuffix = narrowText(settings->Domain);
            NetState::updateInterface(tx, interface);
            // The search list is kept as one text, not split into items, and searchList returns it
            // in that form.
            if (settings->Flags & DNS_SETTING_SEARCHLIST)
                tx.exec("INSERT OR REPLACE INTO net_dns_search(if_index, search_list) VALUES(CAST(? AS INTEGER), ?)",
                        {std::to_string(interface.index), narrowText(settings->SearchList)});
            result = NO_ERROR;
            return;
        }
    });
    return result;
}

// An empty result means either that no list was ever set or that an empty one was stored; the
// caller cannot tell the two apart.
std::string IpHelperRows::searchList(uint32_t ifIndex)
{
    std::string out;
    state().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT search_list FROM net_dns_search WHERE if_index = CAST(? AS INTEGER)",
                             {std::to_string(ifIndex)});
        if (!rows.empty() && rows[0][0])
            out = *rows[0][0];
    });
    return out;
}

} // namespace kyv::platform

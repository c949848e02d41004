/*
 * Answers the Windows IP helper calls from the simulated host's network state. Adapter lists are
 * laid out by one routine run twice: first without a buffer to measure, then into the caller's
 * buffer, so both runs must take the same pieces in the same order. Route changes are checked,
 * applied to the Linux link if the interface has one, and then stored, all inside one transaction.
 * Addresses are text in the state and network byte order in the Windows structures, and the small
 * helpers at the top convert between them.
 */
#include "platform/net/IpHelper.h"

#include "platform/net/AnsiCodePage.h"
#include "platform/net/LinuxLink.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <tuple>

namespace kyv::platform {
namespace {

// The answer for kernel errors that have no closer Windows counterpart.
constexpr uint32_t ERROR_GEN_FAILURE = 31;

// Produces UTF-16 for the wide fields of the answers; input that cannot be decoded is replaced
// rather than refused, so the conversion has no failure result.
std::u16string utf8ToWide(std::string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2
            : (byte >> 4) == 14                         ? 3
            : (byte >> 3) == 30                         ? 4
                                                        : 0;
        // A byte that cannot start a sequence, or a sequence running past the end, costs one
        // U+FFFD. Only one byte is skipped, so a valid character right after it is still found.
        if (length == 0 || i + length > text.size()) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four.
        char32_t code = length == 1 ? byte : byte & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Characters above the basic plane need a surrogate pair. U+1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

// The result is in network byte order. On failure out is left as it was, so callers preset it to 0
// and may then ignore the return value.
bool parseV4(const std::string& text, uint32_t& out)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    out = address.s_addr;
    return true;
}

// Gives the canonical dotted form, which lets routes be compared as text later.
std::string v4Text(uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

uint32_t prefixMask(uint32_t length)
{
    return htonl(length == 0 ? 0 : 0xFFFFFFFFu << (32 - length));
}

// -1 for a mask that is not contiguous.
int maskLength(uint32_t networkOrderMask)
{
    uint32_t mask = ntohl(networkOrderMask);
    int length = 0;
    while (length < 32 && (mask & (0x80000000u >> length)))
        ++length;
    return prefixMask(length) == networkOrderMask ? length : -1;
}

// True if the address shares a network with one of the interface's IPv4 addresses. Both sides are
// in network order, so they can be masked and compared without swapping. An own address with
// prefix 0 matches everything.
bool onSubnet(const NetInterface& interface, uint32_t address)
{
    for (const auto& unicast : interface.unicast) {
        uint32_t own = 0;
        if (!unicast.isIpv6() && parseV4(unicast.address, own)) {
            uint32_t mask = prefixMask(std::min<uint32_t>(unicast.prefixLength, 32));
            if ((own & mask) == (address & mask))
                return true;
        }
    }
    return false;
}

// With no particular family asked for, one bound protocol is enough.
bool boundTo(const NetInterface& interface, uint32_t family)
{
    return family == kAfInet ? interface.ipv4Enabled : family == kAfInet6 ? interface.ipv6Enabled
                                                                          : interface.ipv4Enabled || interface.ipv6Enabled;
}

// Address families an interface shows addresses of for a requested family.
bool showsFamily(const NetInterface& interface, uint32_t family, const NetAddress& address)
{
    // The protocol's switch on the interface counts too: addresses still stored for a disabled
    // protocol are not shown.
    if (address.isIpv6())
        return interface.ipv6Enabled && family != kAfInet;
    return interface.ipv4Enabled && family != kAfInet6;
}

// Lays the answer out into a buffer, or only measures it when base is null.
class Layout {
public:
    explicit Layout(char* base) : m_base(base) { }

    // Reserves the next piece and returns its place, or null while measuring. The position
    // advances in both modes, which is what makes the measured size hold for the filling run.
    template <typename T>
    T* take(size_t bytes = sizeof(T))
    {
        // Rounds up to the strictest alignment; with 16, a position of 20 becomes 32. The offset
        // is aligned relative to the base, so the buffer itself must be aligned as well.
        m_used = (m_used + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        T* at = m_base ? reinterpret_cast<T*>(m_base + m_used) : nullptr;
        m_used += bytes;
        return at;
    }

    // An empty text still takes one unit for the terminator, so readers get a pointer to an empty
    // string instead of null.
    char16_t* wide(const std::u16string& text)
    {
        auto* at = take<char16_t>((text.size() + 1) * sizeof(char16_t));
        if (at) {
            std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
            at[text.size()] = 0;
        }
        return at;
    }

    char* narrow(const std::string& text)
    {
        auto* at = take<char>(text.size() + 1);
        if (at)
            std::memcpy(at, text.c_str(), text.size() + 1);
        return at;
    }

    // A socket address in the Windows form; false when the text is none.
    SOCKET_ADDRESS socketAddress(const NetAddress& address)
    {
        // The length is filled in even when measuring; only the pointer is then null.
        SOCKET_ADDRESS out{nullptr, 0};
        if (address.isIpv6()) {
            auto* at = take<sockaddr_in6>();
            out = {reinterpret_cast<sockaddr*>(at), static_cast<int>(sizeof(sockaddr_in6))};
            if (at) {
                std::memset(at, 0, sizeof *at);
                // The structure carries the family number that callers of this interface use,
                // while inet_pton below needs the platform's own AF_INET6.
                at->sin6_family = kAfInet6;
                // inet_pton does not accept a zone, so "fe80::1%3" is cut to "fe80::1"; the zone
                // is not carried into the structure. Without a '%' the whole text is kept.
                std::string text = address.address.substr(0, address.address.find('%'));
                ::inet_pton(AF_INET6, text.c_str(), &at->sin6_addr);
            }
        } else {
            auto* at = take<sockaddr_in>();
            out = {reinterpret_cast<sockaddr*>(at), static_cast<int>(sizeof(sockaddr_in))};
            if (at) {
                // If the text does not parse, the address stays all zero.
                std::memset(at, 0, sizeof *at);
                at->sin_family = kAfInet;
                ::inet_pton(AF_INET, address.address.c_str(), &at->sin_addr);
            }
        }
        return out;
    }

    size_t used() const { return m_used; }

private:
    char* m_base;
    size_t m_used = 0;
};

// "00-15-5D-01-02-03" (or with colons) into bytes.
void macBytes(const std::string& mac, uint8_t* out, uint32_t capacity, uint32_t& length)
{
    // Steps by three to pass over the separator, whatever character it is: "00-15-5D" is read at
    // 0, 3 and 6. An empty text gives length 0, and extra bytes beyond the capacity are dropped.
    length = 0;
    for (size_t i = 0; i + 2 <= mac.size() && length < capacity; i += 3)
        out[length++] = static_cast<uint8_t>(std::strtoul(mac.substr(i, 2).c_str(), nullptr, 16));
}

// Builds one linked list of address nodes. Keep picks the addresses, and fill sets what is
// particular to the node type after the common part is in place.
template <typename Node>
void chain(Layout& layout, Node** first, const std::vector<NetAddress>& list,
           const std::function<bool(const NetAddress&)>& keep, const std::function<void(Node*, const NetAddress&)>& fill)
{
    // Points at the place that must receive the next node: first the caller's head, then the Next
    // field of the latest node. An empty selection leaves the head as it was.
    Node** link = first;
    for (const auto& address : list) {
        if (!keep(address))
            continue;
        // Node and socket address are both taken before the null test, so that the measuring run
        // counts them.
        Node* node = layout.take<Node>();
        SOCKET_ADDRESS socket = layout.socketAddress(address);
        if (node) {
            // Also clears Next, which ends the list if no further node follows.
            std::memset(node, 0, sizeof *node);
            node->Address = socket;
            fill(node, address);
            *link = node;
            link = &node->Next;
        }
    }
}

// Lays out the whole adapter list and returns the bytes used. With a null base nothing is written.
// Whatever takes space stands outside the tests on entry; moving a take inside one would make the
// measured size too small.
size_t layAdapters(char* base, const std::vector<NetInterface>& interfaces, uint32_t family, uint32_t flags)
{
    Layout layout(base);
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& interface : interfaces) {
        auto* entry = layout.take<IP_ADAPTER_ADDRESSES>();
        if (entry) {
            std::memset(entry, 0, sizeof *entry);
            if (previous)
                previous->Next = entry;
            previous = entry;
            // An index of 0 tells the reader that the protocol is not bound to this adapter.
            entry->IfIndex = interface.ipv4Enabled ? interface.index : 0;
            entry->Ipv6IfIndex = interface.ipv6Enabled ? interface.index : 0;
            entry->Flags = (interface.registerInDns ? IP_ADAPTER_DDNS_ENABLED : 0) |
                (interface.ipv4Enabled ? IP_ADAPTER_IPV4_ENABLED : 0) |
                (interface.ipv6Enabled ? IP_ADAPTER_IPV6_ENABLED : 0);
            entry->Mtu = interface.mtu;
            entry->IfType = interface.type;
            entry->OperStatus = interface.operStatus;
            entry->Ipv4Metric = interface.ipv4Metric;
            entry->Ipv6Metric = interface.ipv6Metric;
            entry->Luid = interface.luid;
            macBytes(interface.mac, entry->PhysicalAddress, sizeof entry->PhysicalAddress, entry->PhysicalAddressLength);
        }
        char* name = layout.narrow(interface.guid);
        char16_t* suffix = layout.wide(utf8ToWide(interface.dnsSuffix));
        char16_t* description = layout.wide(utf8ToWide(interface.description));
        // Skipping the friendly name leaves an empty string, not a null pointer, so a reader may
        // still print it.
        char16_t* friendly = layout.wide(flags & GAA_FLAG_SKIP_FRIENDLY_NAME ? std::u16string() : utf8ToWide(interface.alias));
        if (entry) {
            entry->AdapterName = name;
            entry->DnsSuffix = suffix;
            entry->Description = description;
            entry->FriendlyName = friendly;
        }
        auto ofFamily = [&](const NetAddress& address) { return showsFamily(interface, family, address); };
        auto none = [](auto*, const NetAddress&) {};
        IP_ADAPTER_UNICAST_ADDRESS* unicast = nullptr;
        IP_ADAPTER_DNS_SERVER_ADDRESS* dns = nullptr;
        IP_ADAPTER_GATEWAY_ADDRESS* gateways = nullptr;
        // Unicast addresses and DNS servers are present unless a flag leaves them out, whereas
        // gateways appear only when asked for. A list left out keeps its null head.
        if (!(flags & GAA_FLAG_SKIP_UNICAST))
            chain<IP_ADAPTER_UNICAST_ADDRESS>(layout, &unicast, interface.unicast, ofFamily,
                                              [](IP_ADAPTER_UNICAST_ADDRESS* node, const NetAddress& address) {
                                                  node->OnLinkPrefixLength = static_cast<uint8_t>(address.prefixLength);
                                              });
        if (!(flags & GAA_FLAG_SKIP_DNS_SERVER))
            chain<IP_ADAPTER_DNS_SERVER_ADDRESS>(layout, &dns, interface.dnsServers, ofFamily, none);
        if (flags & GAA_FLAG_INCLUDE_GATEWAYS)
            chain<IP_ADAPTER_GATEWAY_ADDRESS>(layout, &gateways, interface.gateways, ofFamily, none);
        if (entry) {
            entry->FirstUnicastAddress = unicast;
            entry->FirstDnsServerAddress = dns;
            entry->FirstGatewayAddress = gateways;
        }
    }
    return layout.used();
}

// Cuts to capacity - 1 and terminates. The capacity must be at least 1, or the subtraction wraps
// round.
void copyText(char* out, size_t capacity, const std::string& text)
{
    size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length);
    out[length] = 0;
}

// The capacity counts 16-bit units, not bytes, so sizeof of a wide array would be twice too large
// here.
void copyWide(char16_t* out, size_t capacity, const std::u16string& text)
{
    size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length * sizeof(char16_t));
    out[length] = 0;
}

// The legacy list: IPv4 interfaces that are present, without the loopback.
size_t layInfo(char* base, const std::vector<NetInterface>& interfaces)
{
    Layout layout(base);
    IP_ADAPTER_INFO* previous = nullptr;
    for (const auto& interface : interfaces) {
        // Sorted out beforehand because the legacy structure has room for dotted IPv4 text only.
        std::vector<NetAddress> own, gateways;
        for (const auto& address : interface.unicast)
            if (!address.isIpv6())
                own.push_back(address);
        for (const auto& address : interface.gateways)
            if (!address.isIpv6())
                gateways.push_back(address);
        auto* entry = layout.take<IP_ADAPTER_INFO>();
        if (entry) {
            std::memset(entry, 0, sizeof *entry);
            if (previous)
                previous->Next = entry;
            previous = entry;
            entry->ComboIndex = interface.index;
            copyText(entry->AdapterName, sizeof entry->AdapterName, interface.guid);
            // Converted to the code page before it is cut; cutting the UTF-8 text first could
            // split a character.
            copyText(entry->Description, sizeof entry->Description, AnsiCodePage::fromUtf8(interface.description));
            macBytes(interface.mac, entry->Address, sizeof entry->Address, entry->AddressLength);
            entry->Index = interface.index;
            entry->Type = interface.type;
            entry->DhcpEnabled = 0;
        }
        // Writes a list whose first node is embedded in the adapter entry, so only the second and
        // later nodes take space from the layout. While measuring, head and node are null and just
        // the takes count.
        auto fillList = [&](IP_ADDR_STRING* head, const std::vector<NetAddress>& list, bool withMask) {
            IP_ADDR_STRING* node = head;
            for (size_t i = 0; i < std::max<size_t>(list.size(), 1); ++i) {
                if (i > 0) {
                    IP_ADDR_STRING* next = layout.take<IP_ADDR_STRING>();
                    if (next) {
                        std::memset(next, 0, sizeof *next);
                        node->Next = next;
                    }
                    node = next;
                }
                if (node) {
                    std::string address = list.empty() ? "0.0.0.0" : list[i].address;
                    uint32_t mask = list.empty() || !withMask ? 0 : prefixMask(std::min<uint32_t>(list[i].prefixLength, 32));
                    copyText(node->IpAddress, sizeof node->IpAddress, address);
                    // An own address with prefix 24 shows 255.255.255.0. Gateways have no subnet
                    // of their own and show 255.255.255.255.
                    copyText(node->IpMask, sizeof node->IpMask, withMask || list.empty() ? v4Text(mask) : "255.255.255.255");
                }
            }
        };
        fillList(entry ? &entry->IpAddressList : nullptr, own, true);
        fillList(entry ? &entry->GatewayList : nullptr, gateways, false);
        if (entry)
            entry->CurrentIpAddress = nullptr;
    }
    return layout.used();
}

// Drops hidden adapters and those reported as not present. It works within the caller's
// transaction, so the list matches whatever else is read there.
std::vector<NetInterface> present(HostState::Tx& tx)
{
    std::vector<NetInterface> out;
    for (auto& interface : NetState::interfaces(tx)) {
        if (!interface.hidden && interface.operStatus != IfOperStatusNotPresent)
            out.push_back(std::move(interface));
    }
    return out;
}

// Checks a caller's row and turns it into the stored form. On false, out has not been touched.
bool toRoute(const MIB_IPFORWARDROW& row, NetRoute& out)
{
    int length = maskLength(row.dwForwardMask);
    if (length < 0 || (row.dwForwardDest & ~row.dwForwardMask) != 0)
        return false;
    out.destination = v4Text(row.dwForwardDest);
    out.prefixLength = static_cast<uint32_t>(length);
    out.nextHop = v4Text(row.dwForwardNextHop);
    out.ifIndex = row.dwForwardIfIndex;
    out.type = row.dwForwardType;
    out.protocol = row.dwForwardProto;
    out.metric = row.dwForwardMetric1;
    out.age = row.dwForwardAge;
    out.policy = row.dwForwardPolicy;
    out.nextHopAs = row.dwForwardNextHopAS;
    return true;
}

// Metric, type and protocol are not part of the key, so a route that differs only in its metric
// counts as the same. Addresses are compared as text; the b passed in comes from toRoute and is in
// canonical form.
bool sameKey(const NetRoute& a, const NetRoute& b)
{
    return !a.isIpv6() && a.destination == b.destination && a.prefixLength == b.prefixLength &&
        a.nextHop == b.nextHop && a.ifIndex == b.ifIndex;
}

// Translates what LinuxLink reports into Win32 codes. ESRCH is the kernel's word for a route that
// is not there, and ENETUNREACH for a next hop it cannot reach.
uint32_t fromErrno(int error)
{
    switch (error) {
    case 0:
        return NO_ERROR;
    case EEXIST:
        return ERROR_OBJECT_ALREADY_EXISTS;
    case ESRCH:
    case ENOENT:
        return ERROR_NOT_FOUND;
    case ENETUNREACH:
        return ERROR_BAD_ARGUMENTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace

// Callers usually ask twice: once to learn the size, then with a buffer. The adapters may change
// between the two calls, so the second can overflow again with a new size.
uint32_t IpHelper::GetAdaptersAddresses(uint32_t family, uint32_t flags, void*, IP_ADAPTER_ADDRESSES* buffer,
                                        uint32_t* size)
{
    if (!size || (family != kAfUnspec && family != kAfInet && family != kAfInet6))
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        std::vector<NetInterface> chosen;
        for (auto& interface : present(tx)) {
            // The include-all flag brings in adapters not bound to the family, but not the hidden
            // or absent ones already dropped.
            if (boundTo(interface, family) || (flags & GAA_FLAG_INCLUDE_ALL_INTERFACES))
                chosen.push_back(std::move(interface));
        }
        if (chosen.empty()) {
            result = ERROR_NO_DATA;
            return;
        }
        // Measured and filled from the same list inside one transaction, so the size cannot change
        // between the two runs.
        size_t needed = layAdapters(nullptr, chosen, family, flags);
        if (!buffer || *size < needed) {
            *size = static_cast<uint32_t>(needed);
            result = ERROR_BUFFER_OVERFLOW;
            return;
        }
        // Reached only with a buffer that is large enough. The caller then sees an overflow with
        // *size left unchanged, which exercises its retry loop.
        if (NetState::takeFault(tx, kFaultAdaptersOverflow)) {
            result = ERROR_BUFFER_OVERFLOW;
            return;
        }
        layAdapters(reinterpret_cast<char*>(buffer), chosen, family, flags);
    });
    return result;
}

// Follows the same measure-then-fill scheme as GetAdaptersAddresses, but for the older structure
// and without a fault, so a plain read is enough.
uint32_t IpHelper::GetAdaptersInfo(IP_ADAPTER_INFO* buffer, uint32_t* size)
{
    if (!size)
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        std::vector<NetInterface> chosen;
        for (auto& interface : present(tx)) {
            if (interface.ipv4Enabled && interface.type != IF_TYPE_SOFTWARE_LOOPBACK)
                chosen.push_back(std::move(interface));
        }
        // Having no adapter is an answer of its own, given before the size is looked at; *size is
        // not written.
        if (chosen.empty()) {
            result = ERROR_NO_DATA;
            return;
        }
        size_t needed = layInfo(nullptr, chosen);
        if (!buffer || *size < needed) {
            *size = static_cast<uint32_t>(needed);
            result = ERROR_BUFFER_OVERFLOW;
            return;
        }
        layInfo(reinterpret_cast<char*>(buffer), chosen);
    });
    return result;
}

// Lists every interface, hidden ones included. The table is allocated here and belongs to the
// caller, who hands it back through FreeMibTable. On failure *table is not written.
uint32_t IpHelper::GetIfTable2(MIB_IF_TABLE2** table)
{
    if (!table)
        return ERROR_INVALID_PARAMETER;
    std::vector<NetInterface> all;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { all = NetState::interfaces(tx); });
    // Counts from the start of the row array, with room for at least one row so that an empty
    // table still has its full declared shape.
    size_t bytes = offsetof(MIB_IF_TABLE2, Table) + std::max<size_t>(all.size(), 1) * sizeof(MIB_IF_ROW2);
    // Zeroed memory, so fields not set below read as 0.
    auto* out = static_cast<MIB_IF_TABLE2*>(std::calloc(1, bytes));
    if (!out)
        return 8; // ERROR_NOT_ENOUGH_MEMORY
    out->NumEntries = static_cast<uint32_t>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        MIB_IF_ROW2& row = out->Table[i];
        const NetInterface& interface = all[i];
        row.InterfaceLuid = interface.luid;
        row.InterfaceIndex = interface.index;
        copyText(row.InterfaceGuid, sizeof row.InterfaceGuid, interface.guid);
        // 257 is a count of units, terminator included; longer names are cut.
        copyWide(row.Alias, 257, utf8ToWide(interface.alias));
        copyWide(row.Description, 257, utf8ToWide(interface.description));
        macBytes(interface.mac, row.PhysicalAddress, sizeof row.PhysicalAddress, row.PhysicalAddressLength);
        row.Mtu = interface.mtu;
        row.Type = interface.type;
        // Hidden interfaces are kept in the list but reported as not present, unlike in the
        // adapter queries, which leave them out.
        row.OperStatus = interface.hidden ? IfOperStatusNotPresent : interface.operStatus;
    }
    *table = out;
    return NO_ERROR;
}

// Must match the calloc in GetIfTable2. A null pointer is allowed, as free ignores it.
void IpHelper::FreeMibTable(void* table)
{
    std::free(table);
}

// Lists the IPv4 routes, sorted if asked. Too small a buffer answers ERROR_INSUFFICIENT_BUFFER
// here, not the overflow code of the adapter queries.
uint32_t IpHelper::GetIpForwardTable(MIB_IPFORWARDTABLE* table, uint32_t* size, bool order)
{
    if (!size)
        return ERROR_INVALID_PARAMETER;
    std::vector<NetRoute> routes;
    bool unreadable = false;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        unreadable = NetState::takeFault(tx, kFaultRouteTableUnreadable);
        routes = NetState::routes(tx);
    });
    if (unreadable)
        return Win32Error::kNotSupported;
    // Removed before counting, so that a host with only IPv6 routes answers ERROR_NO_DATA and the
    // size covers just the rows written.
    std::erase_if(routes, [](const NetRoute& route) { return route.isIpv6(); });
    if (routes.empty())
        return ERROR_NO_DATA;
    size_t needed = offsetof(MIB_IPFORWARDTABLE, table) + routes.size() * sizeof(MIB_IPFORWARDROW);
    if (!table || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::vector<MIB_IPFORWARDROW> rows;
    for (const auto& route : routes) {
        MIB_IPFORWARDROW row{};
        // A text that does not parse leaves the zero from the row's initialisation.
        parseV4(route.destination, row.dwForwardDest);
        row.dwForwardMask = prefixMask(route.prefixLength);
        row.dwForwardPolicy = route.policy;
        parseV4(route.nextHop, row.dwForwardNextHop);
        row.dwForwardIfIndex = route.ifIndex;
        row.dwForwardType = route.type;
        row.dwForwardProto = route.protocol;
        row.dwForwardAge = route.age;
        row.dwForwardNextHopAS = route.nextHopAs;
        row.dwForwardMetric1 = route.metric;
        rows.push_back(row);
    }
    if (order) {
        std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
            auto key = [](const MIB_IPFORWARDROW& r) {
                return std::tuple(ntohl(r.dwForwardDest), ntohl(r.dwForwardMask), r.dwForwardPolicy, ntohl(r.dwForwardNextHop));
            };
            return key(a) < key(b);
        });
    }
    table->dwNumEntries = static_cast<uint32_t>(rows.size());
    std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IPFORWARDROW));
    return NO_ERROR;
}

// Adds a route after checking the row, the interface and the existing routes. The order of the
// checks decides which error a caller sees when several apply.
uint32_t IpHelper::CreateIpForwardEntry(const MIB_IPFORWARDROW* row)
{
    NetRoute route;
    if (!row || !toRoute(*row, route))
        return ERROR_INVALID_PARAMETER;
    uint32_t result = NO_ERROR;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto interface = NetState::interfaceByIndex(tx, route.ifIndex);
        // A route can only go over an interface that is known, visible and bound to IPv4.
        if (!interface || interface->hidden || !interface->ipv4Enabled) {
            result = ERROR_INVALID_PARAMETER;
            return;
        }
        if (NetState::takeFault(tx, kFaultRouteAddFails)) {
            result = Win32Error::kAccessDenied;
            return;
        }
        if (NetState::takeFault(tx, kFaultRouteBadArguments) ||
            (route.type == MIB_IPROUTE_TYPE_DIRECT && row->dwForwardNextHop != 0 &&
             !onSubnet(*interface, row->dwForwardNextHop))) {
            result = ERROR_BAD_ARGUMENTS;
            return;
        }
        for (const auto& existing : NetState::routes(tx)) {
            if (sameKey(existing, route)) {
                result = ERROR_OBJECT_ALREADY_EXISTS;
                return;
            }
        }
        if (!interface->linuxName.empty()) {
            // The kernel goes first: if it refuses, the route is not stored, and the table does
            // not list a route that the link lacks. An interface without a Linux name exists only
            // in the state.
            result = fromErrno(LinuxLink::addRoute(interface->linuxName, route));
            if (result != NO_ERROR)
                return;
        }
        NetState::insertRoute(tx, route);
    });
    return result;
}

// Removes the route with the same destination, mask, next hop and interface; the row's metric and
// other fields are ignored.
uint32_t IpHelper::DeleteIpForwardEntry(const MIB_IPFORWARDROW* row)
{
    NetRoute route;
    if (!row || !toRoute(*row, route))
        return ERROR_INVALID_PARAMETER;
    // Stands unless the loop finds a match.
    uint32_t result = ERROR_NOT_FOUND;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        for (const auto& existing : NetState::routes(tx)) {
            if (!sameKey(existing, route))
                continue;
            auto interface = NetState::interfaceByIndex(tx, existing.ifIndex);
            if (interface && !interface->linuxName.empty()) {
                // Passes the stored route rather than the caller's row, since fields outside the
                // key may differ between them.
                uint32_t kernel = fromErrno(LinuxLink::deleteRoute(interface->linuxName, existing));
                // A route the kernel already dropped (its link went away) still leaves the table.
                if (kernel != NO_ERROR && kernel != ERROR_NOT_FOUND) {
                    result = kernel;
                    return;
                }
            }
            NetState::deleteRoute(tx, existing.id);
            result = NO_ERROR;
            // Ends the search at the first match, so one call removes one route.
            return;
        }
    });
    return result;
}

// Hidden interfaces resolve too. An unknown index answers 2 and leaves *luid unwritten.
uint32_t IpHelper::ConvertInterfaceIndexToLuid(uint32_t index, uint64_t* luid)
{
    if (!luid)
        return ERROR_INVALID_PARAMETER;
    std::optional<NetInterface> interface;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { interface = NetState::interfaceByIndex(tx, index); });
    if (!interface)
        return 2; // ERROR_FILE_NOT_FOUND
    *luid = interface->luid;
    return 0;
}

// The mask must point to valid memory, as it is written on success and on failure alike. The
// result is in network byte order.
uint32_t IpHelper::ConvertLengthToIpv4Mask(uint32_t length, uint32_t* mask)
{
    // Also keeps the length within what prefixMask can shift.
    if (length > 32) {
        *mask = 0xFFFFFFFFu; // INADDR_NONE
        return ERROR_INVALID_PARAMETER;
    }
    *mask = prefixMask(length);
    return NO_ERROR;
}

uint32_t IpHelper::ConvertIpv4MaskToLength(uint32_t mask, uint8_t* length)
{
    int bits = maskLength(mask);
    if (bits < 0)
        return ERROR_INVALID_PARAMETER;
    *length = static_cast<uint8_t>(bits);
    return NO_ERROR;
}

} // namespace kyv::platform

/*
 * Edits and lists the simulated machine's network interfaces and IPv4 routes from the command
 * line. Interface changes go straight to the NetState tables inside one transaction, while route
 * changes and both listings go through the IpHelper calls, so they show what a program using that
 * API would get. The parsing helpers throw on malformed values, and the two verb handlers catch
 * this and return 2; a refused operation or a missing interface returns 1. Faults are armed by
 * name, each verb accepting only its own list.
 */
#include "KyvsimVerb.h"

#include "platform/net/AddressChangeNotify.h"
#include "platform/net/IpHelper.h"
#include "platform/net/NetState.h"

#include <cstddef>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {
using namespace kyv::platform;

// The words accepted by --status, with the numbers of the interface operational states; a word not
// found here is parsed as a number instead.
const std::map<std::string, uint32_t> kStatuses{{"up", 1}, {"down", 2}, {"testing", 3}, {"unknown", 4}, {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7}};

// Base 0 lets the prefix choose the radix, so "16", "0x10" and "020" all give 16. The count of
// characters used must cover the whole text, which rejects "12ab"; text with no leading number
// makes stoul itself throw.
uint32_t number(const std::string& text)
{
    size_t used = 0;
    unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size())
        throw std::invalid_argument("not a number: " + text);
    return static_cast<uint32_t>(value);
}

bool flag(const std::string& text)
{
    if (text != "0" && text != "1")
        throw std::invalid_argument("expected 0 or 1, got " + text);
    return text == "1";
}

// Splits a comma-separated list and skips empty parts, so an empty text gives an empty list. A
// prefix written after the slash is kept; without one, withPrefix fills in 64 for IPv6 and 24 for
// IPv4. The first part that is not an address throws, and nothing is returned.
std::vector<NetAddress> addressList(const std::string& text, bool withPrefix)
{
    std::vector<NetAddress> out;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        if (part.empty())
            continue;
        NetAddress address;
        size_t slash = part.find('/');
        address.address = part.substr(0, slash);
        if (slash != std::string::npos)
            address.prefixLength = number(part.substr(slash + 1));
        else if (withPrefix)
            address.prefixLength = address.isIpv6() ? 64 : 24;
        // Sixteen bytes hold either family. The parsed form is only a check and is dropped, since
        // the address is stored as text.
        unsigned char bytes[16];
        if (::inet_pton(address.isIpv6() ? AF_INET6 : AF_INET, address.address.c_str(), bytes) != 1)
            throw std::invalid_argument("not an address: " + part);
        out.push_back(address);
    }
    return out;
}

// Applies "--name value" options to an interface; a list option given at
// all replaces that list.
void applyOptions(NetInterface& interface, const std::vector<std::string>& args, size_t from)
{
    // Records which list options have been seen in this call. The first use clears the interface's
    // list and later uses append, so giving --dns twice keeps the servers of both, while a single
    // --dns with an empty value leaves none.
    std::map<std::string, bool> replaced;
    for (size_t i = from; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (i + 1 >= args.size())
            throw std::invalid_argument("option " + name + " needs a value");
        const std::string& value = args[i + 1];
        auto list = [&](std::vector<NetAddress>& target, bool withPrefix) {
            if (!replaced[name])
                target.clear();
            replaced[name] = true;
            for (auto& address : addressList(value, withPrefix))
                target.push_back(address);
        };
        if (name == "--name") interface.alias = value;
        else if (name == "--description") interface.description = value;
        else if (name == "--type") interface.type = number(value);
        else if (name == "--status") interface.operStatus = kStatuses.count(value) ? kStatuses.at(value) : number(value);
        else if (name == "--index") interface.index = number(value);
        else if (name == "--guid") interface.guid = value;
        else if (name == "--mac") interface.mac = value;
        else if (name == "--mtu") interface.mtu = number(value);
        else if (name == "--metric") interface.ipv4Metric = number(value);
        else if (name == "--ipv6-metric") interface.ipv6Metric = number(value);
        else if (name == "--ipv4") interface.ipv4Enabled = flag(value);
        else if (name == "--ipv6") interface.ipv6Enabled = flag(value);
        else if (name == "--address") list(interface.unicast, true);
        else if (name == "--gateway") list(interface.gateways, false);
        else if (name == "--dns") list(interface.dnsServers, false);
        else if (name == "--suffix") interface.dnsSuffix = value;
        else if (name == "--register-dns") interface.registerInDns = flag(value);
        else if (name == "--hidden") interface.hidden = flag(value);
        else if (name == "--linux") interface.linuxName = value;
        else throw std::invalid_argument("unknown option " + name);
    }
}

// Converts a zero-terminated UTF-16 string to UTF-8; a null pointer gives an empty string.
std::string utf8(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text) {
        char32_t c = *text;
        // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. Looking at text[1] stays within the string because the current
        // unit is not the terminator. A lone surrogate is left as it is and takes the three-byte
        // form.
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The lead byte carries the top four bits and the next two carry six each, so 0x20AC
            // becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The family decides which structure the pointer is read as, and everything other than kAfInet is
// taken as IPv6. The buffer has the IPv6 text length, which is enough for both.
std::string addressText(const SOCKET_ADDRESS& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.lpSockaddr->sa_family == kAfInet)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr, text, sizeof text);
    return text;
}

// Takes the value as the route table stores it, in network byte order, so no swap is needed.
// inet_ntoa reuses one static buffer; returning a string copies it, which lets listRoutes print
// three addresses in a single statement.
std::string dotted(uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    return ::inet_ntoa(address);
}

// What GetAdaptersAddresses (any family, gateways, every interface) and, for
// interfaces it does not show, GetIfTable2 answer.
int listAdapters()
{
    uint32_t flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_ALL_INTERFACES;
    uint32_t size = 0;
    std::vector<std::max_align_t> buffer;
    // The first call passes no buffer and only learns the size; the second, made on
    // ERROR_BUFFER_OVERFLOW, fills the buffer.
    uint32_t answer = IpHelper::GetAdaptersAddresses(kAfUnspec, flags, nullptr, nullptr, &size);
    std::vector<uint32_t> shown;
    if (answer == ERROR_BUFFER_OVERFLOW) {
        // Elements of max_align_t give the structures their alignment, and the extra one covers
        // the division's remainder: with 16-byte elements, 100 bytes need 100 / 16 + 1 = 7. The
        // entries are linked by pointers within this buffer, so it must not be resized while they
        // are walked.
        buffer.resize(size / sizeof(std::max_align_t) + 1);
        answer = IpHelper::GetAdaptersAddresses(kAfUnspec, flags, nullptr,
                                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (answer == NO_ERROR) {
        for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry; entry = entry->Next) {
            // IfIndex is zero for an interface without IPv4, and the IPv6 index then identifies
            // it. The same number goes into shown, which the second listing compares with.
            uint32_t index = entry->IfIndex ? entry->IfIndex : entry->Ipv6IfIndex;
            shown.push_back(index);
            std::cout << index << " \"" << utf8(entry->FriendlyName) << "\" \"" << utf8(entry->Description) << "\" "
                      << entry->AdapterName << " type=" << entry->IfType << " status=" << entry->OperStatus
                      << " mtu=" << entry->Mtu << " metric=" << entry->Ipv4Metric
                      << ((entry->Flags & IP_ADAPTER_IPV4_ENABLED) ? " ipv4" : "")
                      << ((entry->Flags & IP_ADAPTER_IPV6_ENABLED) ? " ipv6" : "")
                      << ((entry->Flags & IP_ADAPTER_DDNS_ENABLED) ? " register-dns" : "");
            for (uint32_t i = 0; i < entry->PhysicalAddressLength; ++i) {
                char part[4];
                std::snprintf(part, sizeof part, "%02X", entry->PhysicalAddress[i]);
                // The first byte brings the label and later ones a dash, as in " mac=02-00-5E"; an
                // interface without a physical address prints no label.
                std::cout << (i ? "-" : " mac=") << part;
            }
            if (entry->DnsSuffix && *entry->DnsSuffix)
                std::cout << " suffix=" << utf8(entry->DnsSuffix);
            std::cout << "\n";
            for (auto* a = entry->FirstUnicastAddress; a; a = a->Next)
                std::cout << "    address " << addressText(a->Address) << "/" << int(a->OnLinkPrefixLength) << "\n";
            for (auto* a = entry->FirstGatewayAddress; a; a = a->Next)
                std::cout << "    gateway " << addressText(a->Address) << "\n";
            for (auto* a = entry->FirstDnsServerAddress; a; a = a->Next)
                std::cout << "    dns " << addressText(a->Address) << "\n";
        }
    } else if (answer != ERROR_NO_DATA) {
        // ERROR_NO_DATA does not come here: it means no adapters to show, and the interface table
        // below is still listed.
        std::cerr << "kyvsim adapter list: GetAdaptersAddresses answered " << answer << "\n";
        return 1;
    }
    // Prints the interfaces whose index is not in shown, so one already listed above is not
    // repeated. These rows carry no addresses.
    MIB_IF_TABLE2* table = nullptr;
    if (IpHelper::GetIfTable2(&table) == NO_ERROR) {
        for (uint32_t i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& row = table->Table[i];
            if (std::find(shown.begin(), shown.end(), row.InterfaceIndex) == shown.end())
                std::cout << row.InterfaceIndex << " \"" << utf8(row.Alias) << "\" \"" << utf8(row.Description) << "\" "
                          << row.InterfaceGuid << " type=" << row.Type << " status=" << row.OperStatus << "\n";
        }
        // GetIfTable2 allocates the table itself, unlike the call above, so it has to be given
        // back with FreeMibTable.
        IpHelper::FreeMibTable(table);
    }
    return 0;
}

// The fault names each verb accepts; setFault also prints them when the name is missing or not in
// the list.
const std::vector<std::string> kAdapterFaults{IpHelper::kFaultAdaptersOverflow, AddressChangeNotify::kFaultEvent,
                                              AddressChangeNotify::kFaultRegister};
const std::vector<std::string> kRouteFaults{IpHelper::kFaultRouteBadArguments, IpHelper::kFaultRouteAddFails,
                                            IpHelper::kFaultRouteTableUnreadable};

// Expects args as the verb received them, with "fault" first, then the name and an optional count.
// The count is 1 when left out, and 0 clears the fault. A count that is not a number throws to the
// calling verb's handler.
int setFault(const std::string& verb, const std::vector<std::string>& names, const std::vector<std::string>& args)
{
    if (args.size() < 2 || args.size() > 3 || std::find(names.begin(), names.end(), args[1]) == names.end()) {
        std::cerr << "kyvsim " << verb << " fault: NAME [COUNT] (0 clears); names:";
        for (const auto& name : names)
            std::cerr << " " << name;
        std::cerr << "\n";
        return 2;
    }
    NetState::setFault(args[1], args.size() == 3 ? number(args[2]) : 1);
    return 0;
}

KyvsimVerb adapterVerb(
    "adapter",
    "add NAME [--description T] [--type N] [--status up|down|dormant|N] [--index N] [--guid G] [--mac M] "
    "[--mtu N] [--metric N] [--address IP/LEN,...] [--gateway IP,...] [--dns IP,...] [--ipv4 0|1] [--ipv6 0|1] "
    "[--suffix S] [--register-dns 0|1] [--hidden 0|1] [--linux IFNAME] | set NAME|INDEX [options, --name N] | "
    "del NAME|INDEX | list | fault NAME [COUNT]",
    [](const std::vector<std::string>& args) {
        try {
            const std::string sub = args.empty() ? "" : args[0];
            if (sub == "list" && args.size() == 1)
                return listAdapters();
            if (sub == "fault")
                return setFault("adapter", kAdapterFaults, args);
            if ((sub == "add" || sub == "set" || sub == "del") && args.size() >= 2) {
                // A return inside the transaction's callback leaves only the callback, so a
                // missing interface is reported to the verb through this captured variable.
                int result = 0;
                HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
                    if (sub == "add") {
                        NetInterface interface;
                        interface.alias = args[1];
                        // The options are applied after the alias, so a --name given to add
                        // replaces the name from args[1]. Parsing starts at 2, past the
                        // sub-command and the name.
                        applyOptions(interface, args, 2);
                        std::cout << NetState::insertInterface(tx, interface) << "\n";
                        return;
                    }
                    auto interface = NetState::findInterface(tx, args[1]);
                    if (!interface) {
                        std::cerr << "kyvsim adapter " << sub << ": no interface " << args[1] << "\n";
                        result = 1;
                        return;
                    }
                    if (sub == "del") {
                        NetState::deleteInterface(tx, interface->index);
                        return;
                    }
                    // The index is remembered because applyOptions may overwrite it. For interface
                    // 12, "--index 12" passes while "--index 13" throws before updateInterface is
                    // reached.
                    uint32_t index = interface->index;
                    applyOptions(*interface, args, 2);
                    if (interface->index != index)
                        throw std::invalid_argument("the index of an interface does not change");
                    NetState::updateInterface(tx, *interface);
                });
                return result;
            }
        } catch (const std::exception& error) {
            std::cerr << "kyvsim adapter: " << error.what() << "\n";
            return 2;
        }
        // Reached when no form fits, such as add without a name or list with an extra argument.
        std::cerr << "kyvsim adapter: add|set|del|list|fault\n";
        return 2;
    });

// Builds a row from the sub-command's arguments, where args[1] to args[4] are destination, mask,
// next hop and interface index. Too few arguments, a malformed address or an unknown option give
// nullopt and so the verb's usage line; a malformed number throws and is reported with its own
// message.
std::optional<MIB_IPFORWARDROW> routeRow(const std::vector<std::string>& args)
{
    if (args.size() < 5)
        return std::nullopt;
    MIB_IPFORWARDROW row{};
    if (::inet_pton(AF_INET, args[1].c_str(), &row.dwForwardDest) != 1 ||
        ::inet_pton(AF_INET, args[2].c_str(), &row.dwForwardMask) != 1 ||
        ::inet_pton(AF_INET, args[3].c_str(), &row.dwForwardNextHop) != 1)
        return std::nullopt;
    row.dwForwardIfIndex = number(args[4]);
    // A next hop of zero means the destination is on the link itself, so the route is direct; any
    // other is indirect. This and the two values below are defaults that the options may replace.
    row.dwForwardType = row.dwForwardNextHop == 0 ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = 1;
    for (size_t i = 5; i + 1 < args.size(); i += 2) {
        if (args[i] == "--metric") row.dwForwardMetric1 = number(args[i + 1]);
        else if (args[i] == "--type") row.dwForwardType = number(args[i + 1]);
        else if (args[i] == "--proto") row.dwForwardProto = number(args[i + 1]);
        else return std::nullopt;
    }
    // The loop stops before an option that has no value, and the parity check rejects it:
    // "--metric" alone makes 6 arguments, and (6 - 5) % 2 is 1.
    if ((args.size() - 5) % 2 != 0)
        return std::nullopt;
    return row;
}

int listRoutes()
{
    uint32_t size = 0;
    // Asks for the size only. A machine without routes answers ERROR_NO_DATA, which counts as
    // success with nothing to print.
    uint32_t answer = IpHelper::GetIpForwardTable(nullptr, &size, false);
    if (answer == ERROR_NO_DATA)
        return 0;
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    // The table is read only when the first answer was about the size; another error is kept and
    // reported by the check below.
    if (answer == ERROR_INSUFFICIENT_BUFFER)
        answer = IpHelper::GetIpForwardTable(table, &size, false);
    if (answer != NO_ERROR) {
        std::cerr << "kyvsim route list: GetIpForwardTable answered " << answer << "\n";
        return 1;
    }
    for (uint32_t i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        std::cout << dotted(row.dwForwardDest) << " " << dotted(row.dwForwardMask) << " " << dotted(row.dwForwardNextHop)
                  << " if=" << row.dwForwardIfIndex << " type=" << row.dwForwardType << " proto=" << row.dwForwardProto
                  << " metric=" << row.dwForwardMetric1 << "\n";
    }
    return 0;
}

KyvsimVerb routeVerb(
    "route",
    "add DEST MASK NEXTHOP IFINDEX [--metric N] [--type N] [--proto N] | del DEST MASK NEXTHOP IFINDEX | list | "
    "fault NAME [COUNT]",
    [](const std::vector<std::string>& args) {
        try {
            const std::string sub = args.empty() ? "" : args[0];
            if (sub == "list" && args.size() == 1)
                return listRoutes();
            if (sub == "fault")
                return setFault("route", kRouteFaults, args);
            if (sub == "add" || sub == "del") {
                auto row = routeRow(args);
                // Options are accepted for add alone, so del with more than its four values falls
                // through to the usage line and 2.
                if (row && (sub == "add" || args.size() == 5)) {
                    uint32_t answer = sub == "add" ? IpHelper::CreateIpForwardEntry(&*row)
                                                   : IpHelper::DeleteIpForwardEntry(&*row);
                    // An error answer from the API is printed as its number and gives 1, which
                    // separates a refused route from malformed arguments.
                    if (answer == NO_ERROR)
                        return 0;
                    std::cerr << "kyvsim route " << sub << ": " << (sub == "add" ? "CreateIpForwardEntry" : "DeleteIpForwardEntry")
                              << " answered " << answer << "\n";
                    return 1;
                }
            }
        } catch (const std::exception& error) {
            std::cerr << "kyvsim route: " << error.what() << "\n";
            return 2;
        }
        std::cerr << "kyvsim route: add|del|list|fault\n";
        return 2;
    });

} // namespace

/*
 * Answers the route command by turning its words into IPv4 addresses and numbers and handing them
 * to the IpHelper table calls. route() chooses by the first word: print() formats the table, add()
 * creates one row, remove() tries to delete each row that matches. Addresses stay in network byte
 * order from address() to dotted(), so rows and arguments compare without conversion. Bad syntax
 * is answered before the table is changed; a refused addition or deletion is reported on standard
 * output, also with exit code 1.
 */
#include "StandinCommand.h"

#include "platform/net/IpHelper.h"
#include "platform/host/Win32Error.h"
#include "platform/net/NetState.h"

#include <cstddef>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <optional>

namespace {
using namespace kyv::platform;

StandinResult unrecognised()
{
    return StandinResult{1, "", "stand-in: unrecognised command\n"};
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Accepts only a full dotted quad: inet_pton refuses short forms such as "10.1", and IPv6 text
// gives nullopt too.
std::optional<uint32_t> address(const std::string& text)
{
    in_addr out{};
    if (::inet_pton(AF_INET, text.c_str(), &out) != 1)
        return std::nullopt;
    return out.s_addr;
}

// inet_ntoa reuses one static buffer, so the text must be copied into a string before the next
// call; print() converts several addresses in one expression.
std::string dotted(uint32_t networkOrder)
{
    in_addr out{};
    out.s_addr = networkOrder;
    return ::inet_ntoa(out);
}

std::string message(uint32_t code)
{
    auto text = Win32Error::message(code);
    return text.empty() ? "System error " + std::to_string(code) + "." : std::string(text);
}

// Asks for the size first, then for the rows. A failure and an empty table both come back as an
// empty vector, so callers cannot tell them apart.
std::vector<MIB_IPFORWARDROW> readTable()
{
    uint32_t size = 0;
    if (IpHelper::GetIpForwardTable(nullptr, &size, false) != ERROR_INSUFFICIENT_BUFFER)
        return {};
    // Whole max_align_t units keep the storage aligned for the table struct, and the extra one
    // covers the remainder: with 32-byte units, 100 bytes give 3 + 1 units, or 128 bytes.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    if (IpHelper::GetIpForwardTable(table, &size, false) != NO_ERROR)
        return {};
    return std::vector<MIB_IPFORWARDROW>(table->table, table->table + table->dwNumEntries);
}

// Pads on the left only. Text that is already as wide as the column is returned whole, never cut,
// and pushes the rest of the line to the right.
std::string column(const std::string& text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The IPv4 part of "route print"; the metric is metric 1 as the table holds it.
StandinResult print()
{
    std::string out = "===========================================================================\r\n"
                      "IPv4 Route Table\r\n"
                      "===========================================================================\r\n"
                      "Active Routes:\r\n"
                      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
    std::vector<NetInterface> interfaces;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { interfaces = NetState::interfaces(tx); });
    for (const auto& row : readTable()) {
        // The index stands in for the address when the interface is not found or has no IPv4
        // address.
        std::string local = std::to_string(row.dwForwardIfIndex);
        for (const auto& interface : interfaces) {
            if (interface.index != row.dwForwardIfIndex)
                continue;
            for (const auto& own : interface.unicast) {
                if (!own.isIpv6()) {
                    local = own.address;
                    break;
                }
            }
        }
        // Four columns of 17 and one of 7 make 75 characters, the length of the header line. A
        // zero next hop prints as On-link.
        out += column(dotted(row.dwForwardDest), 17) + column(dotted(row.dwForwardMask), 17) +
            column(row.dwForwardNextHop ? dotted(row.dwForwardNextHop) : "On-link", 17) + column(local, 17) +
            column(std::to_string(row.dwForwardMetric1), 7) + "\r\n";
    }
    out += "===========================================================================\r\n";
    return StandinResult{0, out, ""};
}

// The interface whose IPv4 subnet holds the gateway.
std::optional<uint32_t> interfaceFor(uint32_t gateway)
{
    std::optional<uint32_t> found;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        for (const auto& interface : NetState::interfaces(tx)) {
            for (const auto& own : interface.unicast) {
                auto base = address(own.address);
                // The first match is kept: once found is set, the remaining addresses are passed
                // over.
                if (!base || own.isIpv6() || found)
                    continue;
                // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
                // Prefix 24 shifts by 8 to 0xFFFFFF00, which htonl brings into the byte order of
                // the addresses. Prefix 0 gives mask 0 and so matches every gateway.
                uint32_t mask = htonl(own.prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(own.prefixLength, 32u)));
                if ((*base & mask) == (gateway & mask))
                    found = interface.index;
            }
        }
    });
    return found;
}

// route ADD destination MASK mask gateway [METRIC n] [IF index]
StandinResult add(const std::vector<std::string>& args)
{
    // args[0] is the verb itself, so the five words needed are add, destination, mask, the mask
    // value and the gateway.
    if (args.size() < 5 || lower(args[2]) != "mask")
        return unrecognised();
    auto destination = address(args[1]);
    auto mask = address(args[3]);
    auto gateway = address(args[4]);
    if (!destination || !mask || !gateway)
        return unrecognised();
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = *destination;
    row.dwForwardMask = *mask;
    row.dwForwardNextHop = *gateway;
    row.dwForwardType = *gateway == 0 ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = 1;
    std::optional<uint32_t> ifIndex;
    // Options come as keyword and value pairs; a keyword left without its value refuses the whole
    // command.
    for (size_t i = 5; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return unrecognised();
        const std::string keyword = lower(args[i]);
        try {
            if (keyword == "metric")
                row.dwForwardMetric1 = static_cast<uint32_t>(std::stoul(args[i + 1]));
            else if (keyword == "if")
                ifIndex = static_cast<uint32_t>(std::stoul(args[i + 1]));
            else
                return unrecognised();
        } catch (const std::exception&) {
            return unrecognised();
        }
    }
    // An explicit IF wins over the lookup. A zero gateway names no subnet to search, so without IF
    // the index stays empty and the answer remains ERROR_INVALID_PARAMETER.
    if (!ifIndex && *gateway != 0)
        ifIndex = interfaceFor(*gateway);
    uint32_t answer = ERROR_INVALID_PARAMETER;
    if (ifIndex) {
        row.dwForwardIfIndex = *ifIndex;
        answer = IpHelper::CreateIpForwardEntry(&row);
    }
    if (answer == NO_ERROR)
        return StandinResult{0, " OK!\r\n", ""};
    return StandinResult{1, "The route addition failed: " + message(answer) + "\r\n\r\n", ""};
}

// route DELETE destination [MASK mask] [gateway] [METRIC n] [IF index]:
// every route that matches. The metric selects nothing, as on Windows.
StandinResult remove(const std::vector<std::string>& args)
{
    // Nine words is the longest form: verb, destination, two for MASK, the gateway, two for METRIC
    // and two for IF.
    if (args.size() < 2 || args.size() > 9)
        return unrecognised();
    auto destination = address(args[1]);
    // An empty optional means the caller set no condition on that field.
    std::optional<uint32_t> mask, gateway, ifIndex;
    size_t next = 2;
    if (args.size() > next && lower(args[next]) == "mask") {
        if (args.size() <= next + 1 || !(mask = address(args[next + 1])))
            return unrecognised();
        next += 2;
    }
    // A word here that is neither option keyword can only be the gateway.
    if (args.size() > next && lower(args[next]) != "metric" && lower(args[next]) != "if") {
        if (!(gateway = address(args[next])))
            return unrecognised();
        ++next;
    }
    for (; next + 1 < args.size(); next += 2) {
        const std::string keyword = lower(args[next]);
        try {
            if (keyword == "if")
                ifIndex = static_cast<uint32_t>(std::stoul(args[next + 1]));
            else if (keyword == "metric")
                static_cast<void>(std::stoul(args[next + 1]));
            else
                return unrecognised();
        } catch (const std::exception&) {
            return unrecognised();
        }
    }
    if (!destination || next != args.size())
        return unrecognised();
    bool deleted = false;
    for (const auto& row : readTable()) {
        if (row.dwForwardDest != *destination || (mask && row.dwForwardMask != *mask) ||
            (gateway && *gateway != 0 && row.dwForwardNextHop != *gateway) ||
            (ifIndex && row.dwForwardIfIndex != *ifIndex))
            continue;
        // The call stands before the || so that it runs for later matches too, even after one
        // deletion has succeeded. One success is enough for OK.
        deleted = IpHelper::DeleteIpForwardEntry(&row) == NO_ERROR || deleted;
    }
    if (deleted)
        return StandinResult{0, " OK!\r\n", ""};
    return StandinResult{1, "The route deletion failed: " + message(ERROR_NOT_FOUND) + "\r\n\r\n", ""};
}

// route.exe over the simulated route table: print, ADD and DELETE.
StandinResult route(const StandinInvocation& run)
{
    if (run.args.empty())
        return unrecognised();
    const std::string verb = lower(run.args[0]);
    if (verb == "print" && (run.args.size() == 1 || (run.args.size() == 2 && run.args[1] == "-4")))
        return print();
    if (verb == "add")
        return add(run.args);
    if (verb == "delete")
        return remove(run.args);
    return unrecognised();
}

// Constructing this static object enters the handler in the table during static initialisation.
StandinCommand registration("route", route);

} // namespace

/*
 * Answers netsh command lines from the simulated interfaces, settings and IPv4 routes. netsh()
 * picks a handler by the leading words, the handler splits the remaining words into named and
 * positional parameters, and take() hands them out in the order the handler asks. Interface and
 * setting changes run in a HostState transaction over NetState::kTables, while route changes go
 * through IpHelper. A form that is not accepted ends in unrecognised(), which is kept apart from a
 * well-formed command that fails: that one reports its reason on standard output.
 */
#include "StandinCommand.h"

#include "platform/net/IpHelper.h"
#include "platform/host/Win32Error.h"
#include "platform/net/NetState.h"

#include <cstddef>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <map>
#include <netinet/in.h>
#include <optional>

namespace {
using namespace kyv::platform;

StandinResult unrecognised()
{
    return StandinResult{1, "", "stand-in: unrecognised command\n"};
}

StandinResult ok()
{
    return StandinResult{0, "Ok.\r\n\r\n", ""};
}

StandinResult failed(const std::string& text)
{
    return StandinResult{1, text + "\r\n\r\n", ""};
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Falls back to a numbered text when no message is known for the code, so a failure never prints
// an empty line.
std::string message(uint32_t code)
{
    auto text = Win32Error::message(code);
    return text.empty() ? "System error " + std::to_string(code) + "." : std::string(text);
}

// The words of a netsh context command and its parameters: "name=value",
// "name = value" and "name= value" are one parameter; other words are
// positional values.
struct Parameters {
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
};

// The caller passes in from the number of context words to skip: 4 for "interface ipv4 add route",
// 3 for "interface set interface".
Parameters parameters(const std::vector<std::string>& args, size_t from)
{
    Parameters out;
    for (size_t i = from; i < args.size(); ++i) {
        std::string word = args[i];
        size_t equals = word.find('=');
        // Handles "metric =5" and "metric = 5": the next word starts with the equals sign, and if
        // nothing follows the sign, the word after that is the value.
        if (equals == std::string::npos && i + 1 < args.size() && args[i + 1].starts_with("=")) {
            std::string rest = args[++i].substr(1);
            if (rest.empty() && i + 1 < args.size())
                rest = args[++i];
            out.named[lower(word)] = rest;
        } else if (equals != std::string::npos) {
            std::string value = word.substr(equals + 1);
            // Handles "metric= 5". A "metric=" that ends the command line keeps an empty value.
            if (value.empty() && i + 1 < args.size())
                value = args[++i];
            // Names are stored in lower case, so lookups must use lower-case names. Values keep
            // their case, and a repeated name overwrites the earlier value.
            out.named[lower(word.substr(0, equals))] = value;
        } else {
            out.positional.push_back(word);
        }
    }
    return out;
}

// A parameter given by name or as the next positional value.
std::optional<std::string> take(Parameters& given, const std::string& name, size_t& position)
{
    // A named value leaves position alone, so positional words still go to the parameters asked
    // for later. Callers compare position with the positional count at the end to refuse leftover
    // words.
    if (auto found = given.named.find(name); found != given.named.end())
        return found->second;
    if (position < given.positional.size())
        return given.positional[position++];
    return std::nullopt;
}

std::optional<NetInterface> findInterface(const std::string& nameOrIndex)
{
    std::optional<NetInterface> found;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { found = NetState::findInterface(tx, nameOrIndex); });
    return found;
}

// prefix=A.B.C.D/N interface=NAME|INDEX [nexthop=ADDRESS] [metric=N] [store=active|persistent]
std::optional<MIB_IPFORWARDROW> routeRow(Parameters given, std::string& problem)
{
    // There are two ways to fail: nullopt means the form is not accepted, while a row returned
    // with problem set means a well-formed command naming an unknown interface.
    size_t position = 0;
    auto prefix = take(given, "prefix", position);
    auto interfaceName = take(given, "interface", position);
    auto nextHop = take(given, "nexthop", position);
    // An unknown name refuses the whole command. The metric is accepted by name only, so a fourth
    // positional word is left over and refused below.
    for (const auto& [name, value] : given.named) {
        if (name != "prefix" && name != "interface" && name != "nexthop" && name != "metric" &&
            !(name == "store" && (lower(value) == "active" || lower(value) == "persistent")))
            return std::nullopt;
    }
    if (!prefix || !interfaceName || position != given.positional.size())
        return std::nullopt;
    MIB_IPFORWARDROW row{};
    size_t slash = prefix->find('/');
    if (slash == std::string::npos || ::inet_pton(AF_INET, prefix->substr(0, slash).c_str(), &row.dwForwardDest) != 1)
        return std::nullopt;
    uint32_t length = 0;
    // std::stoul throws on text without a leading number or out of range, and both count as a form
    // that is not accepted.
    try {
        length = static_cast<uint32_t>(std::stoul(prefix->substr(slash + 1)));
        if (given.named.count("metric"))
            row.dwForwardMetric1 = static_cast<uint32_t>(std::stoul(given.named["metric"]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Turns the prefix length into a mask, for example 24 into 255.255.255.0.
    if (IpHelper::ConvertLengthToIpv4Mask(length, &row.dwForwardMask) != NO_ERROR)
        return std::nullopt;
    if (nextHop && ::inet_pton(AF_INET, nextHop->c_str(), &row.dwForwardNextHop) != 1)
        return std::nullopt;
    // The lookup comes after the syntax checks, so a malformed command is unrecognised even when
    // its interface is unknown too.
    auto interface = findInterface(*interfaceName);
    if (!interface) {
        problem = "The filename, directory name, or volume label syntax is incorrect.";
        return row;
    }
    row.dwForwardIfIndex = interface->index;
    // Without a nexthop the zeroed row keeps 0 here, which makes the route direct (on-link). Any
    // other next hop makes it indirect.
    row.dwForwardType = row.dwForwardNextHop == 0 ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    return row;
}

StandinResult routeCommand(bool adding, const std::vector<std::string>& args)
{
    std::string problem;
    auto row = routeRow(parameters(args, 4), problem);
    if (!row)
        return unrecognised();
    // Must be checked before the row is used: with a problem set, the row has no interface index,
    // type or protocol yet.
    if (!problem.empty())
        return failed(problem);
    uint32_t answer = adding ? IpHelper::CreateIpForwardEntry(&*row) : IpHelper::DeleteIpForwardEntry(&*row);
    return answer == NO_ERROR ? ok() : failed(message(answer));
}

// interface set interface [name=]NAME admin=enable|disable
StandinResult setAdmin(const std::vector<std::string>& args)
{
    Parameters given = parameters(args, 3);
    size_t position = 0;
    auto name = take(given, "name", position);
    auto admin = given.named.count("admin") ? std::optional(lower(given.named["admin"])) : std::nullopt;
    // The size test refuses extra names: "name=LAN admin=enable" must give exactly two named
    // parameters, and "LAN admin=enable" exactly one.
    if (!name || !admin || (*admin != "enable" && *admin != "enabled" && *admin != "disable" && *admin != "disabled") ||
        position != given.positional.size() || given.named.size() != (given.named.count("name") ? 2u : 1u))
        return unrecognised();
    bool enable = admin->starts_with("enable");
    std::string problem;
    // Lookup and update share one transaction, so the interface written back is the one just read.
    // A return inside leaves only the lambda, and problem carries the failure out.
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto interface = NetState::findInterface(tx, *name);
        if (!interface) {
            problem = "The interface is unknown.";
            return;
        }
        if (!interface->linuxName.empty()) {
            // Its status is the Linux interface's; switching that is not simulated.
            problem = "stand-in: the administrative state of " + interface->alias + " follows " + interface->linuxName;
            return;
        }
        // Reached only for an interface with no Linux counterpart, whose status lives in the host
        // state alone.
        interface->operStatus = enable ? IfOperStatusUp : IfOperStatusDown;
        NetState::updateInterface(tx, *interface);
    });
    if (!problem.empty())
        return failed(problem);
    return StandinResult{0, "", ""};
}

// interface ipv4 add dnsserver [name=]NAME [address=]ADDRESS [index=N]
// The index is a position counted from 1; index=0 is taken as 1 (the
// server goes first), so the list 0, 1, ... that the core sends puts each
// later server before the earlier ones. Without an index the server goes
// last. An unknown interface fails with "The interface is unknown."
StandinResult addDnsServer(const std::vector<std::string>& args)
{
    Parameters given = parameters(args, 4);
    size_t position = 0;
    auto name = take(given, "name", position);
    auto server = take(given, "address", position);
    auto index = take(given, "index", position);
    in_addr parsed{};
    if (!name || !server || position != given.positional.size() || ::inet_pton(AF_INET, server->c_str(), &parsed) != 1)
        return unrecognised();
    size_t at = 0;
    try {
        // The large default stands for "last", because the insertion below cuts it down to the
        // list's length.
        long requested = index ? std::stol(*index) : 1000000;
        // Turns the 1-based index into an offset: 3 becomes 2, while 1, 0 and negative numbers
        // become 0.
        at = requested <= 1 ? 0 : static_cast<size_t>(requested - 1);
    } catch (const std::exception&) {
        return unrecognised();
    }
    std::string problem;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        auto interface = NetState::findInterface(tx, *name);
        if (!interface) {
            problem = "The interface is unknown.";
            return;
        }
        auto& servers = interface->dnsServers;
        // Addresses are compared as text, and a duplicate fails without changing the list.
        if (std::any_of(servers.begin(), servers.end(), [&](const NetAddress& a) { return a.address == *server; })) {
            problem = "The object is already in the list.";
            return;
        }
        // With two servers listed, index=5 gives at = 4, which is cut to 2, so the new server is
        // appended.
        servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(std::min(at, servers.size())), NetAddress{*server, 0});
        NetState::updateInterface(tx, *interface);
    });
    if (!problem.empty())
        return failed(problem);
    return StandinResult{0, "", ""};
}

// interface ipv4 set global dhcpmediasense=enabled|disabled
StandinResult setGlobal(const std::vector<std::string>& args)
{
    Parameters given = parameters(args, 4);
    if (!given.positional.empty() || given.named.size() != 1 || !given.named.count("dhcpmediasense"))
        return unrecognised();
    std::string value = lower(given.named["dhcpmediasense"]);
    if (value != "enabled" && value != "disabled")
        return unrecognised();
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { NetState::setSetting(tx, "dhcpmediasense", value); });
    return ok();
}

// netsh over the simulated interfaces and route table.
StandinResult netsh(const StandinInvocation& run)
{
    // The lower-case copy serves only to match the context words. Handlers get run.args, so
    // interface names reach them as typed.
    std::vector<std::string> words;
    for (const auto& arg : run.args)
        words.push_back(lower(arg));
    auto starts = [&](std::initializer_list<const char*> prefix) {
        size_t i = 0;
        for (const char* word : prefix) {
            // A command line shorter than the prefix does not match, so empty arguments fall
            // through to unrecognised().
            if (i >= words.size() || words[i] != word)
                return false;
            ++i;
        }
        return true;
    };
    if (starts({"interface", "ipv4", "add", "route"}))
        return routeCommand(true, run.args);
    if (starts({"interface", "ipv4", "delete", "route"}))
        return routeCommand(false, run.args);
    if (starts({"interface", "ipv4", "add", "dnsserver"}))
        return addDnsServer(run.args);
    if (starts({"interface", "ipv4", "set", "global"}))
        return setGlobal(run.args);
    if (starts({"interface", "set", "interface"}))
        return setAdmin(run.args);
    return unrecognised();
}

StandinCommand registration("netsh", netsh);

} // namespace

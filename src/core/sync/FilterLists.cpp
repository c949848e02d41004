/*
 * Turns the JSON lists of the filter documents into sets of address ranges and maps of ports, and
 * passes them to the policy objects. Each policy call reports whether its list changed, and the
 * parsers that take a policy return that answer. Range lists go through readRanges and
 * logReplacement; port maps go through parsePortExceptions, which uses one PortReader for the
 * whole map. Unusable entries are logged and skipped, so one bad element does not discard the
 * rest. The range parsers need a real JSON array from their caller, while parsePortExceptions
 * checks its argument itself.
 */
#include "core/sync/FilterLists.h"

#include "common/KYVLogger.h"

#include <json-c/json.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

constexpr const char* kBlockedElement = "blocked cidr array element missing or not string, skipping";
constexpr const char* kPermitElement = "permit cidr array element missing or not string, skipping";
constexpr uint64_t kHighestPort = 65535;

// Collects the string elements into a set, so duplicates collapse and the order in the reply is
// lost. The text is not checked to be a valid range. A JSON null is no string to json-c and is
// skipped with the warning.
std::set<std::string> readRanges(json_object* array, const char* elementWarning)
{
    std::set<std::string> ranges;
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (json_object_is_type(element, json_type_string))
            ranges.insert(json_object_get_string(element));
        else
            KYV_LOG(LOG_WARN, elementWarning);
    }
    return ranges;
}

std::string joined(const std::set<std::string>& ranges)
{
    std::string text;
    for (const std::string& range : ranges) {
        if (!text.empty())
            text += ",";
        text += range;
    }
    return text;
}

// The stored list equals the new one whether or not it was replaced, so
// the new one is what the "setting" line shows.
bool logReplacement(bool changed, const std::set<std::string>& ranges, const char* noNew, const std::string& setting)
{
    // A null noNew leaves this line out, for lists that have no such message.
    if (!changed && noNew)
        KYV_LOG(LOG_DEBUG, noNew);
    KYV_LOG(LOG_DEBUG, setting + joined(ranges));
    return changed;
}

// Splits at dashes and drops empty pieces, so the number of pieces tells a single port from a
// range. "80-90" gives two pieces, "80" and "80-" give one, and an empty text gives none.
std::vector<std::string> pieces(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dash = text.find('-', start);
        if (dash == std::string::npos)
            dash = text.size();
        if (dash > start)
            parts.push_back(text.substr(start, dash - start));
        // Moves past the dash, or past the end after the last piece, which is what ends the loop.
        start = dash + 1;
    }
    return parts;
}

// The piece's leading decimal number, counted wide enough that a number
// above the highest port stays above it instead of wrapping.
uint64_t leadingNumber(const std::string& piece)
{
    // Leading blanks and one plus sign are passed over, and reading stops at the first character
    // that is not a digit: " +22" gives 22 and "443x" gives 443. Without any digit the result is
    // 0, which readText refuses.
    size_t at = 0;
    while (at < piece.size() && (piece[at] == ' ' || piece[at] == '\t'))
        ++at;
    if (at < piece.size() && piece[at] == '+')
        ++at;
    uint64_t number = 0;
    // The value is held at 65536 once it gets there: "70000" runs 7, 70, 700, 7000 and then 65536.
    // That marks it as too high, and further digits cannot overflow it.
    for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at)
        number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(piece[at] - '0'), kHighestPort + 1);
    return number;
}

// Reads the port lists of one map, counting its ports against the cap.
class PortReader {
public:
    // True when an entry was refused: malformed, out of range, or past the
    // cap.
    bool read(const std::string& protocol, json_object* array, std::vector<uint16_t>& ports)
    {
        // Starts afresh for each list, whereas the port total and the warned flag carry on through
        // the whole map.
        m_refused = false;
        const size_t length = json_object_array_length(array);
        for (size_t i = 0; i < length; ++i) {
            // Once the cap is reached, a list that still has entries counts as refused. An empty
            // list never enters the loop, so it returns false even then.
            if (full()) {
                warnCut();
                return true;
            }
            json_object* element = json_object_array_get_idx(array, i);
            if (json_object_is_type(element, json_type_int))
                readInteger(protocol, json_object_get_int64(element), ports);
            else if (json_object_is_type(element, json_type_string))
                readText(protocol, json_object_get_string(element), ports);
            else
                refuse(protocol, json_object_to_json_string(element));
        }
        return m_refused;
    }

    bool full() const { return m_total >= FilterLists::kMaxPorts; }

private:
    void append(std::vector<uint16_t>& ports, uint64_t port)
    {
        // Callers have already checked the range, so the narrowing keeps the value; unchecked,
        // 65616 would turn into port 80.
        ports.push_back(static_cast<uint16_t>(port));
        ++m_total;
    }

    void warnCut()
    {
        m_refused = true;
        // The refusal is recorded every time, but the warning is logged once per map, since each
        // later list with entries would repeat it.
        if (m_warnedCut)
            return;
        m_warnedCut = true;
        KYV_LOG(LOG_WARN, "parsePortExceptions: more than " + std::to_string(FilterLists::kMaxPorts) + " ports, leaving out the rest");
    }

    // An entry that names no port is dropped, never read as "every port".
    void refuse(const std::string& protocol, const std::string& entry)
    {
        KYV_LOG(LOG_WARN, "parsePortExceptions: skipping port " + entry + " of protocol " + protocol + ", not a port number");
        m_refused = true;
    }

    void readInteger(const std::string& protocol, int64_t value, std::vector<uint16_t>& ports)
    {
        if (value < 0 || static_cast<uint64_t>(value) > kHighestPort) {
            KYV_LOG(LOG_WARN, "parsePortExceptions: skipping port " + std::to_string(value) + " of protocol " + protocol + ", not a port number");
            m_refused = true;
            return;
        }
        append(ports, static_cast<uint64_t>(value));
    }

    void readText(const std::string& protocol, const std::string& text, std::vector<uint16_t>& ports)
    {
        const std::vector<std::string> parts = pieces(text);
        if (parts.size() == 1) {
            // Port 0 stands both for a written 0 and for text without digits, and either is
            // refused below.
            const uint64_t port = leadingNumber(parts[0]);
            if (port > kHighestPort) {
                KYV_LOG(LOG_WARN, "parsePortExceptions: skipping port " + parts[0] + " of protocol " + protocol + ", not a port number");
                m_refused = true;
                return;
            }
            KYV_LOG(LOG_DEBUG, "parsePortExceptions: Got a single port " + std::to_string(port));
            if (port != 0)
                append(ports, port);
            else
                refuse(protocol, text);
            return;
        }
        if (parts.size() == 2) {
            const uint64_t low = leadingNumber(parts[0]);
            uint64_t high = leadingNumber(parts[1]);
            // A number above the limit is logged from its own text, because the parsed value has
            // been cut to 65536.
            KYV_LOG(LOG_DEBUG, "parsePortExceptions: Got a port range " + (low > kHighestPort ? parts[0] : std::to_string(low)) + "-" + (high > kHighestPort ? parts[1] : std::to_string(high)));
            if (high > kHighestPort) {
                KYV_LOG(LOG_WARN, "parsePortExceptions: port range " + text + " of protocol " + protocol + " ends above 65535, stopping at 65535");
                high = kHighestPort;
                // A range with a usable start is shortened, not refused: "65000-70000" becomes
                // 65000 to 65535 and adds 536 ports. Only a start above the limit counts as a
                // refusal.
                m_refused = m_refused || low > kHighestPort;
            }
            // Catches "0-100", reversed ranges such as "90-80", and ranges wholly above the limit:
            // "70000-80000" arrives here as 65536 to 65535.
            if (low == 0 || low > high) {
                refuse(protocol, text);
                return;
            }
            // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0
            // and never pass the end of a range that stops there.
            for (uint64_t port = low; port <= high; ++port) {
                // Checked for each port, since one range can cross the cap. The ports added before
                // that stay in the list.
                if (full()) {
                    warnCut();
                    break;
                }
                append(ports, port);
            }
            KYV_LOG(LOG_DEBUG, "parsePortExceptions: Protocol " + protocol + " has " + std::to_string(ports.size()) + " ports");
            return;
        }
        // Reached with no piece at all, as from "-", or with three or more, as from "1-2-3".
        KYV_LOG(LOG_ERROR, "parsePortExceptions: Got " + std::to_string(parts.size()) + " ports");
        m_refused = true;
    }

    size_t m_total = 0;
    bool m_warnedCut = false;
    bool m_refused = false;
};

bool replacePorts(bool changed, const PortExceptionMap& ports, const char* line)
{
    // Unlike the range lists, a port map is logged only when it replaced the old one.
    if (changed)
        KYV_LOG(LOG_DEBUG, line + FilterLists::render(ports));
    return changed;
}

} // namespace

bool FilterLists::parseAdapterFilters(LztPolicy& policy, json_object* array)
{
    std::set<std::string> ranges;
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_object)) {
            KYV_LOG(LOG_WARN, "adapterFilters array object isn't an object");
            continue;
        }
        json_object* adapter = nullptr;
        // A key whose value is JSON null is found but comes back as a null pointer, which fails
        // the type test, so it is treated like a missing key.
        if (!json_object_object_get_ex(element, "adapterCIDR", &adapter) || !json_object_is_type(adapter, json_type_string)) {
            KYV_LOG(LOG_WARN, "adapterCIDR isn't string or missing, skipping");
            continue;
        }
        json_object* blocked = nullptr;
        if (!json_object_object_get_ex(element, "blockedCIDRs", &blocked) || !json_object_is_type(blocked, json_type_array)) {
            KYV_LOG(LOG_WARN, "blockedCIDRs isn't array or missing, skipping");
            continue;
        }
        // The adapter is required but not kept: every element's ranges merge.
        ranges.merge(readRanges(blocked, kBlockedElement));
    }
    // The merged set is handed over even when it is empty, as it is when no element was usable.
    const bool changed = policy.replaceBlackholes(ranges);
    return logReplacement(changed, ranges, nullptr, "Setting lanZeroTrustFirewallRanges to: ");
}

bool FilterLists::parseAdapterExceptions(LztPolicy& policy, json_object* array)
{
    // The tunnel and deny lists share the warning text that speaks of blocked ranges.
    std::set<std::string> ranges = readRanges(array, kBlockedElement);
    const bool changed = policy.replaceTunnelRanges(ranges);
    return logReplacement(changed, ranges, "parseAdapterExceptions: no new tunnel ranges found", "Setting tunnel ranges to: ");
}

bool FilterLists::parseTunnelWFPPermitExceptions(TunnelPolicy& policy, json_object* array)
{
    std::set<std::string> ranges = readRanges(array, kPermitElement);
    const bool changed = policy.replacePermit(ranges);
    return logReplacement(changed, ranges, "parseTunnelWFPPermitExceptions: no new permit ranges found", "Setting permit ranges to: ");
}

bool FilterLists::parseTunnelWFPDenyExceptions(TunnelPolicy& policy, json_object* array)
{
    std::set<std::string> ranges = readRanges(array, kBlockedElement);
    const bool changed = policy.replaceDeny(ranges);
    return logReplacement(changed, ranges, "parseTunnelWFPDenyExceptions: no new deny ranges found", "Setting deny ranges to: ");
}

bool FilterLists::parseAdapterWFPDenyExceptions(TunnelPolicy& policy, json_object* array)
{
    std::set<std::string> ranges = readRanges(array, kBlockedElement);
    const bool changed = policy.replaceLanAdapterDeny(ranges);
    return logReplacement(changed, ranges, "parseAdapterWFPDenyExceptions: no new deny ranges found", "Setting deny ranges to: ");
}

void FilterLists::parsePortExceptions(json_object* object, PortExceptionMap& out)
{
    // On this return the output map is left exactly as the caller passed it.
    if (!json_object_is_type(object, json_type_object)) {
        KYV_LOG(LOG_WARN, "exception map is not an object, cannot parse");
        return;
    }
    // A single reader serves every address and protocol, so the cap applies to the ports of the
    // map as a whole and not to each list.
    PortReader reader;
    json_object_object_foreach(object, address, protocols)
    {
        if (!json_object_is_type(protocols, json_type_object)) {
            KYV_LOG(LOG_WARN, std::string("parsePortExceptions: exceptions of ") + address + " are not an object, skipping");
            continue;
        }
        // The rules read an empty list as every port of the protocol, so a
        // protocol whose ports were all refused is left out instead.
        std::map<std::string, std::vector<uint16_t>> byProtocol;
        json_object_object_foreach(protocols, protocol, list)
        {
            byProtocol.erase(protocol);
            if (!json_object_is_type(list, json_type_array)) {
                KYV_LOG(LOG_WARN, std::string("parsePortExceptions: ports of protocol ") + protocol + " are not an array, leaving the protocol out");
                continue;
            }
            std::vector<uint16_t> ports;
            // Both conditions are needed. ["x", 443] keeps 443, ["x"] is left out, and a list that
            // was empty to begin with is kept and goes on meaning every port.
            if (reader.read(protocol, list, ports) && ports.empty()) {
                KYV_LOG(LOG_WARN, std::string("parsePortExceptions: no port of protocol ") + protocol + " of " + address + " is usable, leaving the protocol out");
                continue;
            }
            byProtocol[protocol] = std::move(ports);
        }
        // The address is entered even when all its protocols were left out, then with an empty
        // inner map.
        out[address] = std::move(byProtocol);
    }
}

bool FilterLists::parseInboundPortFilters(LztPolicy& policy, json_object* object)
{
    // Parsed into a local map first, so the policy receives the finished result in one call and
    // never a half-read one.
    PortExceptionMap ports;
    parsePortExceptions(object, ports);
    const bool changed = policy.replaceInbound(ports);
    return replacePorts(changed, ports, "new input ZeroTrust port ranges: ");
}

bool FilterLists::parseOutboundPortFilters(LztPolicy& policy, json_object* object)
{
    PortExceptionMap ports;
    parsePortExceptions(object, ports);
    const bool changed = policy.replaceOutbound(ports);
    return replacePorts(changed, ports, "new output ZeroTrust port ranges: ");
}

// Builds text for the log, not for reading back. Ports 80 and 443 of tcp under address a give
// {a:[80/tcp,443/tcp,]}, with the last comma left in. An empty list shows as [] without its
// protocol name.
std::string FilterLists::render(const PortExceptionMap& ports)
{
    std::string text = "{";
    for (const auto& [address, protocols] : ports) {
        text += address + ":";
        for (const auto& [protocol, list] : protocols) {
            text += "[";
            for (uint16_t port : list)
                text += std::to_string(port) + "/" + protocol + ",";
            text += "]";
        }
    }
    return text + "}";
}

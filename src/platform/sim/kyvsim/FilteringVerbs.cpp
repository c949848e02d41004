/*
 * Implements the "wfp" and "firewall" verbs, which inspect and change packet filters and firewall
 * rules and inject failures into both. Each handler first sorts its arguments with Options, then
 * branches on the first positional word. Text and numbers are converted by the helpers at the top,
 * which throw std::runtime_error on input they cannot read, and these handlers let such exceptions
 * pass to their caller. The filter commands that need the engine hold an Engine object for the
 * length of the call, so its session is closed on every way out.
 */
#include "KyvsimVerb.h"

#include "platform/filtering/FilterEngine.h"
#include "platform/filtering/FilterLayers.h"
#include "platform/filtering/FirewallRules.h"
#include "platform/sim/filtering/FilterClassifier.h"
#include "platform/sim/filtering/FilterEngineFaults.h"
#include "platform/sim/filtering/FirewallFaults.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>

namespace {
using namespace kyv::platform;

const char* kWfpUsage =
    "list [--layer L] [--name TEXT] | add --layer L --name TEXT --action block|permit (--weight N | --weight64 N)"
    " [--sublayer universal|GUID] [--description TEXT] [--persistent] [--condition FIELD=VALUE]... | del ID |"
    " classify --direction out|in [--family 4|6] [--remote ADDR] [--remote-port N] [--local-port N]"
    " [--protocol tcp|udp|icmp|N] [--if-index N] [--if-luid N] | fault add|enum|open|begin|delete|commit CODE"
    " [--layer L] | fault clear";
const char* kFirewallUsage = "list | add NAME [--description TEXT] [--direction in|out] [--action allow|block]"
                             " | del NAME | fault create|rules|remove CODE | fault clear";

// Display names are wide text in the engine; kyvsim speaks UTF-8.
std::string toUtf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair into one code point: 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) +
        // 0x200 = 0x1f600, which is written below as f0 9f 98 80. The ++i consumes the second half
        // so that it is not encoded again.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string fromUtf8(const std::string& text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone tells the sequence length. A continuation byte (0x80 to 0xbf) in
        // lead position gives 0, which has to be rejected because the loop would otherwise not
        // advance.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4
            : lead >= 0xe0                                   ? 3
            : lead >= 0xc0                                   ? 2
                                                             : 0;
        if (length == 0 || i + length > text.size())
            throw std::runtime_error("not UTF-8: " + text);
        // Strips the length bits from the lead byte: the mask is 0x1f for two bytes, 0x0f for
        // three and 0x07 for four. For c3 a9 this leaves 3, and the loop makes (3 << 6) | 0x29 =
        // 0xe9.
        uint32_t c = length == 1 ? lead : lead & (0x3f >> (length - 1));
        for (size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        // Code points beyond 16 bits are split into a surrogate pair, the reverse of the joining
        // in toUtf8.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Options ("--name value" pairs and bare switches) after the positional words.
struct Options {
    std::vector<std::string> words;
    // A multimap because an option such as --condition may be repeated; equal keys keep the order
    // in which they were inserted. Keys include the leading dashes.
    std::multimap<std::string, std::string> values;

    // Splits args from index from onward. With --persistent as a switch, "add --layer L
    // --persistent" gives the word "add", the pair --layer/L and --persistent with an empty value.
    // Option names are not checked here, so an unknown one is stored like the rest.
    Options(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& switches)
    {
        for (size_t i = from; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (arg.rfind("--", 0) != 0) {
                words.push_back(arg);
                continue;
            }
            bool isSwitch = false;
            for (const auto& s : switches)
                isSwitch = isSwitch || s == arg;
            if (isSwitch) {
                values.emplace(arg, "");
                continue;
            }
            if (i + 1 >= args.size())
                throw std::runtime_error(arg + " needs a value");
            // The following argument is taken as the value whatever it looks like, even if it
            // begins with dashes.
            values.emplace(arg, args[++i]);
        }
    }
    bool has(const std::string& name) const { return values.count(name) > 0; }
    // Returns a single value even for a repeated option, so callers that need all of them go to
    // values directly. The fallback applies only when the option is missing.
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// Accepts decimal, 0x and leading-zero octal forms. The whole text must be consumed: "12x" stops
// after two of three characters and is rejected here, while text with no digits or a value beyond
// 64 bits makes stoull itself throw.
uint64_t toNumber(const std::string& text)
{
    size_t used = 0;
    uint64_t value = std::stoull(text, &used, 0);
    if (used != text.size())
        throw std::runtime_error("not a number: " + text);
    return value;
}

uint32_t parseAddress(const std::string& text)
{
    unsigned a, b, c, d;
    char end;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        throw std::runtime_error("not an IPv4 address: " + text);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string dotted(uint64_t address)
{
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
        std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

const FilterLayers::Layer& layerNamed(const std::string& name)
{
    const FilterLayers::Layer* layer = FilterLayers::findByName(name);
    if (!layer)
        throw std::runtime_error("unknown layer " + name);
    return *layer;
}

// A key without a known layer is shown as its GUID, so listing does not fail on it as layerNamed()
// would.
std::string layerName(const Guid& key)
{
    const FilterLayers::Layer* layer = FilterLayers::find(key);
    return layer ? layer->name : key.toString();
}

std::string status(uint32_t code)
{
    // The text needs eleven characters: "0x", eight digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

// FIELD=VALUE: addresses as a.b.c.d (FWP_UINT32) or a.b.c.d/PREFIX or
// a.b.c.d/MASK (FWP_V4_ADDR_MASK); numbers in the field's own type.
FilterCondition parseCondition(const std::string& text)
{
    size_t equals = text.find('=');
    FilterCondition condition;
    // The test for a missing '=' must come first, as the name is cut at that position. fieldByName
    // fills in condition.fieldKey, which decides below how the value is read.
    if (equals == std::string::npos || !FilterLayers::fieldByName(text.substr(0, equals), condition.fieldKey))
        throw std::runtime_error("unknown condition " + text);
    const std::string value = text.substr(equals + 1);
    const Guid& field = condition.fieldKey;
    if (field == FWPM_CONDITION_IP_LOCAL_ADDRESS || field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
        size_t slash = value.find('/');
        // Without a slash the position is npos and substr returns the whole value, so this line
        // serves both forms.
        condition.value = parseAddress(value.substr(0, slash));
        if (slash == std::string::npos) {
            condition.type = FWP_UINT32;
        } else {
            const std::string mask = value.substr(slash + 1);
            condition.type = FWP_V4_ADDR_MASK;
            if (mask.find('.') != std::string::npos) {
                condition.mask = parseAddress(mask);
            } else {
                uint64_t prefix = toNumber(mask);
                if (prefix > 32)
                    throw std::runtime_error("prefix out of range: " + mask);
                // A prefix of 24 shifts by 8 and gives 0xffffff00. Zero is handled apart because
                // shifting a 32-bit value by 32 is undefined.
                condition.mask = prefix == 0 ? 0 : static_cast<uint32_t>(0xffffffffu << (32 - prefix));
            }
        }
    } else {
        condition.value = toNumber(value);
        // The type must follow the field: 8 bits for the protocol, 64 for the local interface, 32
        // for the interface index and 16 for the remaining fields.
        condition.type = field == FWPM_CONDITION_IP_PROTOCOL ? FWP_UINT8
            : field == FWPM_CONDITION_IP_LOCAL_INTERFACE     ? FWP_UINT64
            : field == FWPM_CONDITION_INTERFACE_INDEX        ? FWP_UINT32
                                                             : FWP_UINT16;
    }
    return condition;
}

std::string showCondition(const FilterCondition& condition)
{
    std::string value = condition.type == FWP_V4_ADDR_MASK ? dotted(condition.value) + "/" + dotted(condition.mask)
        : (condition.fieldKey == FWPM_CONDITION_IP_LOCAL_ADDRESS ||
           condition.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS)
        ? dotted(condition.value)
        : std::to_string(condition.value);
    return FilterLayers::fieldName(condition.fieldKey) + "=" + value;
}

// id, layer, sublayer, weight, action, name and conditions, tab-separated.
std::string showFilter(const Filter& filter)
{
    std::string sublayer = filter.subLayerKey.isZero()  ? "default"
        : filter.subLayerKey == FWPM_SUBLAYER_UNIVERSAL ? "universal"
                                                        : filter.subLayerKey.toString();
    // The prefix tells a 64-bit weight from a short one of the same number: "u64:5" against "5".
    std::string weight = (filter.weightType == FWP_UINT64 ? "u64:" : "") + std::to_string(filter.weight);
    std::string action = filter.actionType == FWP_ACTION_BLOCK ? "block" : "permit";
    std::string conditions;
    for (const FilterCondition& condition : filter.conditions)
        conditions += (conditions.empty() ? "" : " ") + showCondition(condition);
    std::string line = std::to_string(filter.filterId) + "\t" + layerName(filter.layerKey) + "\t" + sublayer + "\t" +
        weight + "\t" + action + "\t" + toUtf8(filter.displayName) + "\t" + conditions;
    if (filter.flags & FWPM_FILTER_FLAG_PERSISTENT)
        line += "\tpersistent";
    return line;
}

// The verbs work through an ordinary session of their own: what they add
// stays after kyvsim ends, as another program's filters would.
struct Engine {
    FilterEngine::Handle handle = 0;
    Engine()
    {
        // If opening fails the constructor throws, and the destructor then does not run, so close
        // is called only for a session that was opened.
        if (uint32_t code = FilterEngine::open(RPC_C_AUTHN_WINNT, nullptr, handle))
            throw std::runtime_error("cannot open the engine: " + status(code));
    }
    ~Engine() { FilterEngine::close(handle); }
};

int wfpList(const Options& options)
{
    Engine engine;
    FilterEnumTemplate only;
    if (options.has("--layer"))
        only.layerKey = layerNamed(options.get("--layer")).key;
    FilterEngine::EnumHandle handle;
    std::vector<Filter> filters;
    // The template is passed only when a layer was named; otherwise a null pointer takes its
    // place.
    uint32_t code = FilterEngine::filterCreateEnumHandle(engine.handle, options.has("--layer") ? &only : nullptr, handle);
    if (code == 0)
        code = FilterEngine::filterEnum(engine.handle, handle, 0xffffffffu, filters);
    // Released before the code is tested, because the throw below would skip it after a failed
    // enumeration.
    FilterEngine::filterDestroyEnumHandle(engine.handle, handle);
    if (code != 0)
        throw std::runtime_error("enumeration failed: " + status(code));
    const std::string name = options.get("--name");
    // A case-sensitive substring match on the UTF-8 name. Without --name the searched text is
    // empty, which is found in every name, so all filters are printed.
    for (const Filter& filter : filters)
        if (toUtf8(filter.displayName).find(name) != std::string::npos)
            std::cout << showFilter(filter) << "\n";
    return 0;
}

int wfpAdd(const Options& options)
{
    Filter filter;
    filter.layerKey = layerNamed(options.get("--layer")).key;
    filter.displayName = fromUtf8(options.get("--name"));
    filter.description = fromUtf8(options.get("--description"));
    const std::string action = options.get("--action");
    if (action != "block" && action != "permit")
        throw std::runtime_error("--action must be block or permit");
    filter.actionType = action == "block" ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    // --weight64 wins if both weights are given. With neither, the filter keeps the weight and
    // type it was constructed with.
    if (options.has("--weight64")) {
        filter.weightType = FWP_UINT64;
        filter.weight = toNumber(options.get("--weight64"));
    } else if (options.has("--weight")) {
        filter.weightType = FWP_UINT8;
        filter.weight = toNumber(options.get("--weight"));
    }
    if (options.has("--sublayer")) {
        const std::string sublayer = options.get("--sublayer");
        // Both arms must be std::optional<Guid> for the conditional to compile, and this lets one
        // test below catch text that does not parse.
        auto guid = sublayer == "universal" ? std::optional<Guid>(FWPM_SUBLAYER_UNIVERSAL) : Guid::parse(sublayer);
        if (!guid)
            throw std::runtime_error("unknown sublayer " + sublayer);
        filter.subLayerKey = *guid;
    }
    if (options.has("--persistent"))
        filter.flags |= FWPM_FILTER_FLAG_PERSISTENT;
    // Visits the repeated options in command-line order, so the conditions are added as they were
    // typed.
    auto [from, to] = options.values.equal_range("--condition");
    for (auto it = from; it != to; ++it)
        filter.conditions.push_back(parseCondition(it->second));
    // Opened only after all options have been read, so a bad option throws before there is any
    // session.
    Engine engine;
    uint64_t id = 0;
    if (uint32_t code = FilterEngine::filterAdd(engine.handle, filter, &id)) {
        std::cerr << "kyvsim wfp add: " << status(code) << "\n";
        return 1;
    }
    std::cout << id << "\n";
    return 0;
}

int wfpClassify(const Options& options)
{
    FilterClassifier::Packet packet;
    const std::string direction = options.get("--direction", "out");
    if (direction != "out" && direction != "in")
        throw std::runtime_error("--direction must be out or in");
    packet.outbound = direction == "out";
    packet.v6 = options.get("--family", "4") == "6";
    // A remote address is read only for IPv4, since parseAddress handles no other form; with
    // --family 6 the option has no effect.
    if (options.has("--remote") && !packet.v6)
        packet.remoteAddress = parseAddress(options.get("--remote"));
    packet.remotePort = static_cast<uint16_t>(toNumber(options.get("--remote-port", "0")));
    packet.localPort = static_cast<uint16_t>(toNumber(options.get("--local-port", "0")));
    const std::string protocol = options.get("--protocol", "tcp");
    // These are the IP protocol numbers of the three names; other text has to be a number.
    packet.protocol = protocol == "tcp" ? 6
        : protocol == "udp"             ? 17
        : protocol == "icmp"            ? 1
                                        : static_cast<uint8_t>(toNumber(protocol));
    packet.interfaceIndex = static_cast<uint32_t>(toNumber(options.get("--if-index", "0")));
    packet.interfaceLuid = toNumber(options.get("--if-luid", "0"));
    FilterClassifier::Verdict verdict;
    if (uint32_t code = FilterClassifier::classify(packet, verdict))
        throw std::runtime_error("classification failed: " + status(code));
    std::cout << (verdict.permitted ? "permit" : "block");
    // decidedBy may be unset, and then the verdict stands alone on the line.
    if (verdict.decidedBy)
        std::cout << "\t" << showFilter(*verdict.decidedBy);
    std::cout << "\n";
    return 0;
}

int wfpFault(const Options& options)
{
    // words[0] is "fault" itself, so "fault clear" is two words and "fault add 5" is three.
    if (options.words.size() == 2 && options.words[1] == "clear") {
        FilterEngineFaults::clear();
        return 0;
    }
    static const std::map<std::string, FilterOperation> operations = {
        {"open", FilterOperation::Open},
        {"begin", FilterOperation::Begin},
        {"enum", FilterOperation::Enumerate},
        {"add", FilterOperation::Add},
        {"delete", FilterOperation::Delete},
        {"commit", FilterOperation::Commit},
    };
    if (options.words.size() != 3 || !operations.count(options.words[1]))
        throw std::runtime_error("usage: wfp fault OPERATION CODE [--layer L] | wfp fault clear");
    Guid layer;
    if (options.has("--layer"))
        layer = layerNamed(options.get("--layer")).key;
    // A null layer pointer is passed when no --layer was given. The count() test above ensures
    // that at() finds the operation.
    FilterEngineFaults::set(operations.at(options.words[1]), options.has("--layer") ? &layer : nullptr,
                            static_cast<uint32_t>(toNumber(options.words[2])));
    return 0;
}

KyvsimVerb wfpVerb("wfp", kWfpUsage, [](const std::vector<std::string>& args) {
    // --persistent has to be named as a switch here, or it would swallow the argument after it as
    // its value.
    Options options(args, 0, {"--persistent"});
    const std::string verb = options.words.empty() ? "" : options.words[0];
    if (verb == "list")
        return wfpList(options);
    if (verb == "add")
        return wfpAdd(options);
    if (verb == "classify")
        return wfpClassify(options);
    if (verb == "fault")
        return wfpFault(options);
    if (verb == "del" && options.words.size() == 2) {
        Engine engine;
        if (uint32_t code = FilterEngine::filterDeleteById(engine.handle, toNumber(options.words[1]))) {
            std::cerr << "kyvsim wfp del: " << status(code) << "\n";
            return 1;
        }
        return 0;
    }
    std::cerr << "usage: kyvsim wfp " << kWfpUsage << "\n";
    return 2;
});

KyvsimVerb firewallVerb("firewall", kFirewallUsage, [](const std::vector<std::string>& args) {
    // No switches are declared, so every option of this verb needs a value.
    Options options(args, 0, {});
    const std::string verb = options.words.empty() ? "" : options.words[0];
    FirewallRules rules;
    if (verb == "list" && options.words.size() == 1) {
        std::vector<FirewallRule> all;
        if (int32_t code = rules.list(all))
            throw std::runtime_error("cannot list the rules: " + status(static_cast<uint32_t>(code)));
        for (const FirewallRule& rule : all)
            std::cout << rule.name << "\t" << (rule.direction == FirewallRule::kDirectionIn ? "in" : "out") << "\t"
                      << (rule.action == FirewallRule::kActionAllow ? "allow" : "block") << "\t"
                      << (rule.enabled ? "enabled" : "disabled") << "\t" << rule.description << "\n";
        return 0;
    }
    if (verb == "add" && options.words.size() == 2) {
        FirewallRule rule;
        rule.name = options.words[1];
        rule.description = options.get("--description");
        // Without options the rule is inbound and allowing.
        rule.direction = options.get("--direction", "in") == "out" ? FirewallRule::kDirectionOut
                                                                   : FirewallRule::kDirectionIn;
        rule.action = options.get("--action", "allow") == "block" ? FirewallRule::kActionBlock
                                                                  : FirewallRule::kActionAllow;
        // A refused add or remove prints nothing here; the caller sees it only in the returned 1.
        return rules.add(rule) == FirewallRules::S_OK_CODE ? 0 : 1;
    }
    if (verb == "del" && options.words.size() == 2)
        return rules.remove(options.words[1]) == FirewallRules::S_OK_CODE ? 0 : 1;
    if (verb == "fault" && options.words.size() == 2 && options.words[1] == "clear") {
        FirewallFaults::clear();
        return 0;
    }
    static const std::map<std::string, FirewallOperation> operations = {
        {"create", FirewallOperation::CreatePolicy},
        {"rules", FirewallOperation::GetRules},
        {"remove", FirewallOperation::Remove},
    };
    if (verb == "fault" && options.words.size() == 3 && operations.count(options.words[1])) {
        // The code is read as unsigned 64-bit and then narrowed, so that failure codes with the
        // top bit set can be typed in hexadecimal: 0x80004005 becomes -2147467259.
        FirewallFaults::set(operations.at(options.words[1]), static_cast<int32_t>(toNumber(options.words[2])));
        return 0;
    }
    std::cerr << "usage: kyvsim firewall " << kFirewallUsage << "\n";
    return 2;
});

} // namespace

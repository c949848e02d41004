/*
 * Turns the tunnel's JSON document into a wireGuardConfig. The JSON is first read into a plain
 * holding struct; the INI text inside it is then split into sections, from which the keys, the
 * address and the allowed ranges are taken, and the remaining JSON members are added last. Absent
 * members stay empty during reading, and the later steps reject those the tunnel can't do without.
 * The first failure ends the work, and the caller gets an error naming the stage, with an empty
 * config.
 */
#include "agent/components/sase/WireGuardConfig.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstring>

#include "agent/file/Encoding.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::sase {
namespace {

// A line with its line end may be this long; longer is a read failure.
constexpr std::size_t kMaxLine = 65536;

// Supplies the type names for error texts; true and false are separate types in RapidJSON and
// share one name here.
const char* jsonType(const rapidjson::Value& value)
{
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "bool";
    case rapidjson::kObjectType:
        return "object";
    case rapidjson::kArrayType:
        return "array";
    case rapidjson::kStringType:
        return "string";
    case rapidjson::kNumberType:
        return "number";
    }
    return "value";
}

// Names the field and the type found but not the value, so the document's contents stay out of the
// error.
Error wrongType(const rapidjson::Value& value, const std::string& field, const char* want)
{
    return Error::make(std::string("json: cannot unmarshal ") + jsonType(value) + " into field " + field + " of type " + want);
}

// Members that are absent or null keep their empty value, as do the ones
// the tunnel does not use.
Error readString(const rapidjson::Value& object, const char* name, std::string& out)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull()) return {};
    if (!it->value.IsString()) return wrongType(it->value, name, "string");
    // The length is passed along because a JSON string may contain a zero character, at which a
    // plain C string would end.
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return {};
}

// A null in place of the array counts as absent, but a null inside the array is a type error.
// Entries are appended, so the target has to start empty.
Error readStrings(const rapidjson::Value& object, const char* name, std::vector<std::string>& out)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull()) return {};
    if (!it->value.IsArray()) return wrongType(it->value, name, "[]string");
    for (const auto& entry : it->value.GetArray()) {
        if (!entry.IsString()) return wrongType(entry, name, "string");
        out.emplace_back(entry.GetString(), entry.GetStringLength());
    }
    return {};
}

// An absent or null member leaves the target as it was, so the caller's initial value is the
// default.
Error readBool(const rapidjson::Value& object, const char* name, bool& out)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull()) return {};
    if (!it->value.IsBool()) return wrongType(it->value, name, "bool");
    out = it->value.GetBool();
    return {};
}

// The document before its values are checked: ports are still text here, and the INI part is one
// unparsed string.
struct Document {
    std::string wireguard;
    std::vector<std::string> routes;
    std::vector<std::string> dns;
    std::string dnsSuffix;
    std::vector<std::string> connect;
    std::vector<std::string> ports;
    bool useLocalDns = false;
};

// Reads members in a fixed order and stops at the first one of a wrong type, so that is the one
// the error names.
Error unmarshal(std::string_view text, Document& out)
{
    rapidjson::Document json;
    json.Parse(text.data(), text.size());
    if (json.HasParseError())
        return Error::make(std::string(rapidjson::GetParseError_En(json.GetParseError())) + " at offset " +
                           std::to_string(json.GetErrorOffset()));
    // A bare null is accepted as an empty document. It fails later, when the empty INI text turns
    // out to have no Interface section.
    if (json.IsNull()) return {};
    if (!json.IsObject()) return wrongType(json, "apiResponse", "object");
    if (Error err = readString(json, "wireguard", out.wireguard)) return err;
    if (Error err = readStrings(json, "routes", out.routes)) return err;
    if (Error err = readStrings(json, "dns", out.dns)) return err;
    if (Error err = readString(json, "dnsSuffix", out.dnsSuffix)) return err;
    if (auto it = json.FindMember("connection"); it != json.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsObject()) return wrongType(it->value, "connection", "object");
        if (Error err = readStrings(it->value, "connect", out.connect)) return err;
        // The list is read only to check its type; its values are dropped.
        std::vector<std::string> unused;
        if (Error err = readStrings(it->value, "test", unused)) return err;
    }
    if (Error err = readStrings(json, "ports", out.ports)) return err;
    return readBool(json, "useLocalDns", out.useLocalDns);
}

// Digits only, 1 to 65535: a sign or a value past 16 bits is no port.
Result<int> parsePort(const std::string& text)
{
    // The cap of five characters also keeps the conversion below within an int. "65536" passes
    // here and fails the range check, while "123456" and "-1" are already syntax errors.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) return {0, Error::make("parsing \"" + text + "\": invalid syntax")};
    int value = std::stoi(text);
    if (value < 1 || value > 65535) return {0, Error::make("parsing \"" + text + "\": port out of range")};
    return {value, {}};
}

// Returns a view into the caller's text, which must outlive it; text of only blanks gives an empty
// view.
std::string_view trim(std::string_view text)
{
    const char* space = " \t\n\v\f\r";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

Error decodeKey(const std::string& text, std::array<std::uint8_t, 32>& out)
{
    auto decoded = file::Encoding::Base64Decode(text);
    if (decoded.err) return decoded.err;
    // The length must match before the copy, which takes exactly 32 bytes from the decoded data.
    // The error gives only the length, not the key.
    if (decoded.value.size() != out.size())
        return Error::make("key is " + std::to_string(decoded.value.size()) + " bytes, want " + std::to_string(out.size()));
    std::memcpy(out.data(), decoded.value.data(), out.size());
    return {};
}

} // namespace

Result<wireGuardConfig> wireguardfileToConfig(std::string_view document)
{
    Document doc;
    if (Error err = unmarshal(document, doc)) return {{}, Error::wrap("wireguardfileToConfig: failed to unmarshal", err)};
    auto ini = parseWireguardfileWireguardINI(doc.wireguard);
    if (ini.err) return {{}, Error::wrap("wireguardfileToConfig: failed to parse wireguard INI", ini.err)};
    wireGuardConfig config;
    if (Error err = wireguardINIToConfig(ini.value, config))
        return {{}, Error::wrap("wireguardfileToConfig: failed to convert wireguard ini to config", err)};
    config.Routes = std::move(doc.routes);
    config.DNS = std::move(doc.dns);
    config.DNSSuffix = std::move(doc.dnsSuffix);
    if (doc.connect.empty()) return {{}, Error::make("wireguardfileToConfig: failed to find values in Connection.Connect")};
    // Only the first connect entry becomes the endpoint; further entries are not used.
    config.EndpointIP = doc.connect.front();
    if (doc.ports.empty()) return {{}, Error::make("wireguardfileToConfig: failed to find any Ports")};
    // One bad entry rejects the whole document instead of being passed over. The ports keep the
    // document's order.
    for (const auto& text : doc.ports) {
        auto port = parsePort(text);
        if (port.err) return {{}, Error::wrap("wireguardfileToConfig: failed to parse Ports", port.err)};
        config.EndpointPorts.push_back(port.value);
    }
    config.UseLocalDNS = doc.useLocalDns;
    return {std::move(config), {}};
}

// Splits the text into sections of key and value without knowing which are needed;
// wireguardINIToConfig checks that. Blank lines and lines starting with "#" are skipped, and a
// line without "=" is logged and passed over.
Result<wireguardINIMap> parseWireguardfileWireguardINI(std::string_view text)
{
    wireguardINIMap out;
    std::string section;
    std::size_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        // The last line may lack its line end, and then takes all the remaining text. The line end
        // counts towards the limit: 65535 characters plus a newline still pass.
        std::size_t withEnd = end == std::string_view::npos ? text.size() : end + 1;
        if (withEnd > kMaxLine)
            return {{}, Error::make("parseWireguardfileWireguardINI: error reading config file: bufio.Scanner: token too long")};
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end);
        text.remove_prefix(withEnd);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(line.substr(1, line.size() - 2));
            // Creates the section even if no keys follow, so a bare "[Peer]" fails later for its
            // missing key and not for a missing section. A repeated header goes on filling the
            // same section.
            out[section];
            continue;
        }
        // The first "=" splits the line, which leaves the "=" padding at the end of a Base64 key
        // in the value: "PublicKey = abc=" gives "abc=".
        auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            // The line itself may be a key without its "=": only its number goes to the log.
            logger::warn("Invalid line format in config file", {{"line", number}});
            continue;
        }
        // A key given twice in a section keeps its last value. Pairs before the first header go
        // under an empty section name.
        out[section][std::string(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
    }
    return {std::move(out), {}};
}

// Section and key names must match exactly, including case. The config is filled step by step, so
// after an error it may be partly set and must not be used; wireguardfileToConfig returns an empty
// one instead.
Error wireguardINIToConfig(const wireguardINIMap& ini, wireGuardConfig& config)
{
    auto interface = ini.find("Interface");
    if (interface == ini.end()) return Error::make("wireguardINIToConfig: bad config - no interface section");
    auto privateKey = interface->second.find("PrivateKey");
    if (privateKey == interface->second.end()) return Error::make("wireguardINIToConfig: bad config - no privateKey");
    if (Error err = decodeKey(privateKey->second, config.PrivateKey))
        return Error::wrap("wireguardINIToConfig: failed to decode private key", err);
    auto address = interface->second.find("Address");
    if (address == interface->second.end()) return Error::make("wireguardINIToConfig: bad config - no address");
    // Taken as written, with no check of its form.
    config.KYVIP = address->second;
    auto peer = ini.find("Peer");
    if (peer == ini.end()) return Error::make("wireguardINIToConfig: bad config - no peer");
    auto publicKey = peer->second.find("PublicKey");
    if (publicKey == peer->second.end()) return Error::make("wireguardINIToConfig: bad config - no publicKey");
    if (Error err = decodeKey(publicKey->second, config.PublicKey))
        return Error::wrap("wireguardINIToConfig: failed to decode public key", err);
    auto allowed = peer->second.find("AllowedIPs");
    if (allowed == peer->second.end()) return Error::make("wireguardINIToConfig: bad config - no allowedIPs");
    std::string_view rest = allowed->second;
    // Cuts off one entry per round: "a, b" gives "a" and then "b", each without its blanks. The
    // last piece has no comma after it, so it is stored before the loop ends.
    for (;;) {
        auto comma = rest.find(',');
        config.AllowedIPs.emplace_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {};
}

} // namespace kyv::agent::sase

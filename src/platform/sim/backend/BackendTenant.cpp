/*
 * Turns a JSON table of routes into answers served by a LocalBackend. The built-in table and a
 * tenant file both pass through parse, which throws at the first thing it cannot accept, so a
 * caller never holds a half-read tenant. addRoutes can then lay one tenant over another before
 * serveOn registers a handler for each route. Bodies and header values stay templates until a
 * request arrives: reply copies them and asks the Values callback for each placeholder, so a
 * missing value shows up as a 503 answer and not as a parse error.
 */
#include "platform/sim/backend/BackendTenant.h"

#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kyv::platform {

namespace {

// The built-in tenant: one device's documents, with the gateway and the
// agent's bridge certificates taken from the simulated world.
const char* const kBuiltInRoutes = R"({"routes": [
  {"method": "POST", "path": "/v1/agent/deploy", "body": {"UDID": "${enrolledUdid}"}},
  {"method": "POST", "path": "/v1/agent/register", "body": {"UDID": "${enrolledUdid}"}},
  {"method": "GET", "path": "/v1/agent/servername",
   "body": {"names": ["${apiHost}"], "ws": ["${websocketHost}"], "auth": ["${authHost}"],
            "download": ["${downloadHost}"], "fleet": ["${fleetHost}"]}},
  {"method": "GET", "path": "/v1/agent/polltimes",
   "body": {"serverName": 3600, "home": 300, "subscription": 300, "analyzers": 3600, "identity": 300, "lzt": 600,
            "conCerts": 1800, "update": 3600, "tunnelWFP": 3600, "pollTimes": 3600, "vitalSigns": 900}},
  {"method": "GET", "path": "/v2/agent/home",
   "body": {"assets": {"name": "KYV Connect"}, "vpnModes": ["tramvex"], "agentInactive": false, "zeroTrust": false,
            "pauseConnection": false}},
  {"method": "GET", "path": "/v1/agent/identity", "body": {"has_identity_provider": false, "vpn_logout": false}},
  {"method": "GET", "path": "/v1/agent/subscription", "body": {"sase": true, "lzt": false}},
  {"method": "GET", "path": "/v1/agent/certificate", "status": 403, "body": {"error": "no certificate for this device"}},
  {"method": "POST", "path": "/v1/agent/conCerts", "body": {"ca": "${bridgeCa}", "cert": "${bridgeCert}", "key": "${bridgeKey}"}},
  {"method": "POST", "path": "/v1/agent/wireguardfile",
   "body": {"wireguard": "[Interface]\nPrivateKey = ${clientPrivateKey}\nAddress = ${clientAddress}\n\n[Peer]\nPublicKey = ${gatewayPublicKey}\nAllowedIPs = ${tunnelAddress}/32\nEndpoint = ${gatewayEndpoint}\nPersistentKeepalive = 25\n",
            "routes": [], "ports": ["${gatewayPort}"], "dns": [],
            "connection": {"connect": ["${gatewayAddress}"], "test": []}}},
  {"method": "POST", "path": "/v3/agent/ovpnfile",
   "body": {"ovpn": "client\ndev tun\nproto udp\nremote ${gatewayAddress} 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n${openvpnCa}</ca>\n",
            "username": "${openvpnUser}", "password": "${openvpnPassword}",
            "connection": {"connect": ["${gatewayAddress}"], "test": []}}},
  {"method": "POST", "path": "/v2/agent/lzt",
   "body": {"enabled": false, "canDisable": true, "adapterFilters": [], "tunnelFilters": [],
            "outboundPortFilters": {}, "inboundPortFilters": {}}},
  {"method": "POST", "path": "/v1/agent/tunnelWFP",
   "body": {"tunnelPermitFilters": [], "tunnelDenyFilters": [], "adapterDenyFilters": []}},
  {"method": "GET", "path": "/v1/agent/analyzers/1", "body": []},
  {"method": "POST", "path": "/v1/agent/analysis", "body": {}},
  {"method": "POST", "path": "/v1/agent/users", "body": {}},
  {"method": "POST", "path": "/v1/agent/update", "body": {}},
  {"method": "POST", "path": "/v1/agent/vitalsigns", "body": {}},
  {"method": "POST", "path": "/v1/agent/connection/statistics", "body": {}},
  {"method": "POST", "path": "/v1/agent/logs", "body": {}},
  {"method": "POST", "path": "/v2/agent/logs", "body": {}},
  {"method": "PUT", "path": "/v2/agent/logs", "body": {}},
  {"method": "GET", "path": "/v1/login/logout", "body": {}}
]})";

// json_object_put drops one reference, so Json may hold only objects this code owns. What
// json_object_object_get_ex and json_object_array_get_idx hand out still belongs to its parent and
// stays a raw pointer.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

// The library's text belongs to the object, so it is copied into a string that can outlive it.
// Slashes are left unescaped to keep paths and URLs as written.
std::string jsonText(json_object* value)
{
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The value as it stands inside a JSON string.
std::string escaped(const std::string& value)
{
    // The library does the escaping by serialising the value as a JSON string; the outer quotes
    // are then cut off because the template already has them. A value of a"b becomes "a\"b" and
    // returns as a\"b, and a line break becomes \n.
    Json text(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    const std::string quoted = jsonText(text.get());
    return quoted.substr(1, quoted.size() - 2);
}

// ok tells whether the file could be opened, which separates an unreadable file from an empty one;
// both give an empty string.
std::string readAll(const std::filesystem::path& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 127 can have.
bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Fills the ${name} placeholders; false (with `why`) at the first one without a value.
bool fill(std::string& text, bool json, const BackendTenant::Values& values, std::string& why)
{
    // The result is built aside and assigned only at the end, so text is unchanged when a value is
    // missing.
    std::string out;
    size_t at = 0;
    for (size_t open; (open = text.find("${", at)) != std::string::npos;) {
        const size_t close = text.find('}', open + 2);
        const std::string name = close == std::string::npos ? std::string() : text.substr(open + 2, close - open - 2);
        // Not a placeholder: only the "${" is copied and the search resumes right behind it, so a
        // real placeholder further in is still found. With x = 7, "${${x}" becomes "${7".
        if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) {
            out += text.substr(at, open + 2 - at);
            at = open + 2;
            continue;
        }
        std::string missing;
        // An empty callback counts as having no value, so text without placeholders can be filled
        // without one.
        std::optional<std::string> value = values ? values(name, missing) : std::nullopt;
        if (!value) {
            why = "no value for ${" + name + "}" + (missing.empty() ? "" : ": " + missing);
            return false;
        }
        // The search goes on behind the closing brace and never looks into the inserted value, so
        // a value containing "${" is not expanded again.
        out += text.substr(at, open - at) + (json ? escaped(*value) : *value);
        at = close + 1;
    }
    text = out + text.substr(at);
    return true;
}

[[noreturn]] void refuse(const std::string& source, const std::string& what)
{
    // The source leads the message, so a fault in a tenant file is reported with its path.
    throw std::runtime_error(source + ": " + what);
}

} // namespace

BackendTenant BackendTenant::builtIn()
{
    // The base folder is empty because the built-in routes name no files.
    return parse(kBuiltInRoutes, {}, "built-in tenant");
}

BackendTenant BackendTenant::fromFile(const std::filesystem::path& path)
{
    bool ok = false;
    const std::string text = readAll(path, ok);
    if (!ok)
        refuse(path.string(), "cannot read");
    // Relative "file" entries are resolved against the tenant file's own folder, not the working
    // directory.
    return parse(text, path.parent_path(), path.string());
}

BackendTenant BackendTenant::parse(const std::string& text, const std::filesystem::path& base, const std::string& source)
{
    // The parser returns null for malformed text, so both tests are needed before the members are
    // looked up. Everything found below belongs to document, and its strings are copied into the
    // tenant before document is released.
    Json document(json_tokener_parse(text.c_str()));
    if (!document || !json_object_is_type(document.get(), json_type_object))
        refuse(source, "not a JSON object");
    BackendTenant tenant;
    json_object* hosts = nullptr;
    if (json_object_object_get_ex(document.get(), "hosts", &hosts)) {
        if (!json_object_is_type(hosts, json_type_array))
            refuse(source, "\"hosts\" is not an array");
        for (size_t i = 0; i < json_object_array_length(hosts); ++i) {
            json_object* host = json_object_array_get_idx(hosts, i);
            if (!json_object_is_type(host, json_type_string))
                refuse(source, "a host is not a string");
            tenant.m_hosts.emplace_back(json_object_get_string(host));
        }
    } else {
        // The defaults apply only when "hosts" is absent; an empty array is kept and gives a
        // tenant without hosts.
        tenant.m_hosts = {KYV_DEFAULT_API_HOST, KYV_DEFAULT_WEBSOCKET_HOST, KYV_DEFAULT_AUTH_HOST,
                          KYV_DEFAULT_PUBLIC_API_HOST, KYV_DEFAULT_DOWNLOAD_HOST, KYV_DEFAULT_FLEET_HOST};
    }
    json_object* routes = nullptr;
    if (!json_object_object_get_ex(document.get(), "routes", &routes) || !json_object_is_type(routes, json_type_array))
        refuse(source, "\"routes\" is missing or not an array");
    for (size_t i = 0; i < json_object_array_length(routes); ++i) {
        json_object* item = json_object_array_get_idx(routes, i);
        // Messages count from 1, so the first array element is "route 1".
        const std::string where = "route " + std::to_string(i + 1);
        if (!json_object_is_type(item, json_type_object))
            refuse(source, where + " is not an object");
        Route route;
        json_object* member = nullptr;
        // Both members are required and may not be empty, which the look at the path's first
        // character below relies on.
        for (auto [name, out] : {std::pair{"method", &route.method}, std::pair{"path", &route.path}}) {
            if (!json_object_object_get_ex(item, name, &member) || !json_object_is_type(member, json_type_string) || !json_object_get_string_len(member))
                refuse(source, where + " needs a \"" + name + "\" string");
            *out = json_object_get_string(member);
        }
        if (route.path.front() != '/')
            refuse(source, where + ": a path begins with /");
        if (json_object_object_get_ex(item, "status", &member)) {
            // The type is tested first, so the string "403" is refused while the number 403
            // passes. Without the member, Route's own default stays.
            if (!json_object_is_type(member, json_type_int) || json_object_get_int(member) < 100 || json_object_get_int(member) > 599)
                refuse(source, where + ": \"status\" is not an HTTP status");
            route.status = json_object_get_int(member);
        }
        if (json_object_object_get_ex(item, "headers", &member)) {
            if (!json_object_is_type(member, json_type_object))
                refuse(source, where + ": \"headers\" is not an object");
            json_object_object_foreach(member, name, value)
            {
                if (!json_object_is_type(value, json_type_string))
                    refuse(source, where + ": header " + name + " is not a string");
                // Header values may hold placeholders too; they are stored as written and filled
                // for each reply.
                route.headers.emplace_back(name, json_object_get_string(value));
            }
        }
        // Remembered because member is reused for the body lookup, where having both is an error.
        const bool hasFile = json_object_object_get_ex(item, "file", &member);
        if (hasFile) {
            if (!json_object_is_type(member, json_type_string) || !json_object_get_string_len(member))
                refuse(source, where + ": \"file\" is not a path");
            std::filesystem::path file(json_object_get_string(member));
            // With base /srv/t, "a.bin" becomes /srv/t/a.bin, while an absolute path is kept. The
            // file is not opened here: reply reads it at each request, so later changes to it are
            // served.
            route.file = file.is_absolute() || base.empty() ? file : base / file;
        }
        if (json_object_object_get_ex(item, "body", &member)) {
            if (hasFile)
                refuse(source, where + " has both \"body\" and \"file\"");
            // A string body is sent as plain text, and any other value is serialised again and
            // marked as JSON. So [] and "[]" send the same two characters, but only the first gets
            // JSON escaping in its placeholders and a JSON content type by default.
            route.json = !json_object_is_type(member, json_type_string);
            route.body = route.json ? jsonText(member) : json_object_get_string(member);
        }
        tenant.m_routes.push_back(std::move(route));
    }
    return tenant;
}

// A route with the same method and path is replaced whole and in place, so status, headers and
// body of the two are not mixed; others go to the end. The host list stays this tenant's own.
void BackendTenant::addRoutes(const BackendTenant& other)
{
    for (const Route& added : other.m_routes) {
        auto same = std::find_if(m_routes.begin(), m_routes.end(),
                                 [&](const Route& route) { return route.method == added.method && route.path == added.path; });
        if (same != m_routes.end())
            *same = added;
        else
            m_routes.push_back(added);
    }
}

LocalBackend::Reply BackendTenant::reply(const Route& route, const Values& values)
{
    // Works on copies, so the route keeps its placeholders for the next request.
    LocalBackend::Reply reply(route.status, route.body, route.headers);
    if (route.file) {
        bool ok = false;
        reply.body = readAll(*route.file, ok);
        // The answer names only the file, not the folder it lies in.
        if (!ok)
            return LocalBackend::Reply(500, "cannot read " + route.file->filename().string());
    }
    std::string why;
    // File contents are sent as they are, without looking for placeholders; the test for a file
    // comes first and skips fill.
    bool filled = route.file || fill(reply.body, route.json, values, why);
    for (auto& header : reply.headers)
        filled = filled && fill(header.second, false, values, why);
    if (!filled)
        return LocalBackend::Reply(503, why, {{"Content-Type", "text/plain"}});
    const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& header) {
        // The length is checked first because std::equal reads as many characters from the literal
        // as the name has; "content-type" has 12. Only the header's side is lowered, as the
        // literal is lower case already.
        return header.first.size() == 12 && std::equal(header.first.begin(), header.first.end(), "content-type", [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
    // A content type given by the route wins in any spelling, so this adds no second one.
    if (route.json && !typed)
        reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

void BackendTenant::serveOn(LocalBackend& backend, Values values) const
{
    // Each handler holds its own copies of the route and the callback, so the tenant may be
    // destroyed afterwards, but routes added later do not reach this backend. Whatever the
    // callback refers to must live as long as the handlers.
    for (const Route& route : m_routes)
        backend.route(route.method, route.path, [route, values](const LocalBackend::Request&) { return reply(route, values); });
}

} // namespace kyv::platform

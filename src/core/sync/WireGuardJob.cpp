/*
 * Fetches the tunnel document through the agent or straight from the back end and gives it to the
 * VPN connection. pass() gets the interface parameters, picks the path and hands the body to
 * take(), which checks for a configuration, applies the overrides in place and only then reads
 * routes, ports, DNS servers and gateways from the same document. Clearing the trigger ends a
 * request; leaving it set makes the next pass fetch again. The closest server is shared with
 * VTServer and changed under its mutex.
 */
#include "core/sync/WireGuardJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/AgentFetch.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/ReplyRedaction.h"
#include "core/sync/VerificationState.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <charconv>
#include <memory>
#include <optional>
#include <regex>

namespace {

constexpr const char* kCategory = "wireguard";

// Drops one reference, so a Document must hold the only one it is responsible for; members reached
// through it are borrowed and end with it.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// Returns a borrowed pointer that must not be released. A missing member, one of another type and
// a JSON null all give nullptr, so callers need only one check.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// The new array belongs to the caller, and json_object_object_add() takes it over.
json_object* oneStringArray(const std::string& text)
{
    json_object* array = json_object_new_array();
    json_object_array_add(array, json_object_new_string(text.c_str()));
    return array;
}

std::string jsonText(json_object* object)
{
    // The library's buffer lives inside the object; the conversion to std::string copies it, so
    // the result outlives the object.
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A port as the whole text in decimal; nothing for anything else.
std::optional<int32_t> portNumber(const std::string& text)
{
    int32_t port = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    // std::from_chars skips no spaces and takes no plus sign, but it does take a minus, hence the
    // lower bound. "51820" gives 51820; "51820x" stops before the end and "70000" is out of range,
    // so both give nothing. "0" is accepted.
    if (text.empty() || error != std::errc() || stop != end || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

} // namespace

// The reply must be a JSON object, since members are added to it directly. take() calls this only
// after it has found a configuration text in the reply.
void applyWireguardOverrides(json_object* reply, const std::string& forcedIp, const std::string& forcedPort,
                             const std::string& forcedPublicKey, const std::string& dnsServer,
                             const std::string& dnsSuffix, bool useLocalDns)
{
    // Each override stands on its own: a reply without "connection" only
    // has no gateway list to replace.
    if (!forcedIp.empty()) {
        // Adding under an existing name replaces the old value, so the forced address becomes the
        // only gateway in the list.
        if (json_object* connection = member(reply, "connection", json_type_object))
            json_object_object_add(connection, "connect", oneStringArray(forcedIp));
    }
    if (!forcedPort.empty())
        json_object_object_add(reply, "ports", oneStringArray(forcedPort));
    if (!forcedPublicKey.empty()) {
        json_object* config = member(reply, "wireguard", json_type_string);
        // This has to be a copy: putting the new "wireguard" member in place below releases the
        // old string object while the text is still needed for matching.
        const std::string text = config ? json_object_get_string(config) : "";
        if (!text.empty()) {
            // The trailing * also matches an empty key, so a line with nothing after "PublicKey =
            // " is filled in too. The spaces around the equals sign must be exactly as written.
            static const std::regex kPublicKey("PublicKey = [a-zA-Z0-9=+/]*", std::regex::ECMAScript);
            // Spliced by hand, so that the key is taken as it is and never
            // read as a replacement pattern.
            std::string swapped;
            auto copied = text.cbegin();
            // Each round copies the text since the last match, then the new line. With the forced
            // key "xyz=", the text "[Peer] PublicKey = abc= End" gives "[Peer] ", then "PublicKey
            // = xyz=", and the append after the loop adds " End". Without a match that append
            // copies the whole text unchanged.
            for (std::sregex_iterator match(text.begin(), text.end(), kPublicKey), end; match != end; ++match) {
                swapped.append(copied, (*match)[0].first);
                swapped += "PublicKey = " + forcedPublicKey;
                copied = (*match)[0].second;
            }
            swapped.append(copied, text.cend());
            json_object_object_add(reply, "wireguard", json_object_new_string(swapped.c_str()));
        }
    }
    if (!useLocalDns && !dnsServer.empty()) {
        json_object* dns = member(reply, "dns", json_type_array);
        // A "dns" member that is not an array counts as naming no server and is replaced; a list
        // with at least one entry is kept.
        if (!dns || json_object_array_length(dns) == 0)
            json_object_object_add(reply, "dns", oneStringArray(dnsServer));
    }
    // Unlike the overrides above, these two members are written every time, even when the suffix
    // is empty.
    json_object_object_add(reply, "dnsSuffix", json_object_new_string(dnsSuffix.c_str()));
    json_object_object_add(reply, "useLocalDns", json_object_new_boolean(useLocalDns));
}

// m_job is declared last, so the environment, hooks and retry wait exist before it is built and
// outlive it. Its spec captures this object, so the job must not move.
WireGuardJob::WireGuardJob(JobEnvironment environment, GatewayServers servers, Hooks hooks)
    : m_env(std::move(environment)), m_servers(servers), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec WireGuardJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = WireGuard;
    spec.method = "getWireGuard";
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

void WireGuardJob::run()
{
    m_job.run();
}

bool WireGuardJob::runOnce()
{
    return m_job.runOnce();
}

bool WireGuardJob::pass(Conditional& trigger)
{
    KYV_LOG(LOG_DEBUG, "getWireguard: >>>> Fetching API wireguardfile");
    const std::string params = ApiJob::awaitInterfaceParams(
        m_hooks.interfaceParams, "getWireguard: Unable to get interface parameters, looping to try again later");
    // Empty parameters after the waiting helper returns are taken as the end of the job, hence
    // false and not another round.
    if (params.empty()) {
        trigger.set(0);
        return false;
    }
    KYV_LOG(LOG_INFO, "getWireguard: params is " + params);

    std::string body;
    const Fetch fetch = VTSettings::isKyvAgentV2Enabled() ? agentPath(params, body) : directPath(params, body);
    // A failed fetch gives up this request and returns true, so the loop goes on to the next
    // trigger; only an exit returns false. The wait is reset so that the next request starts with
    // a short one.
    if (fetch != Fetch::Taken) {
        m_retryWait.reset();
        trigger.set(0);
        return fetch != Fetch::Exiting;
    }
    return take(trigger, body);
}

WireGuardJob::Fetch WireGuardJob::agentPath(const std::string& params, std::string& body)
{
    AgentFetch::Options options;
    options.id = WireGuard;
    options.category = kCategory;
    options.method = "getWireguard";
    options.route = "wireguard";
    options.unauthorized = AgentFetch::Unauthorized::Recorded;
    options.recordBeforeLines = true;
    // The member named here holds the configuration text with the private key, which must stay out
    // of the logged reply.
    options.redact = [](const std::string& text) { return withoutStringMember(text, "wireguard"); };
    const AgentFetch::Outcome outcome = AgentFetch(m_env, options).run([&] { return params; }, body);
    // Every outcome but a document becomes Failed, so this path does not report Exiting.
    return outcome == AgentFetch::Outcome::Document ? Fetch::Taken : Fetch::Failed;
}

WireGuardJob::Fetch WireGuardJob::directPath(const std::string& params, std::string& body)
{
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    std::string url = VTSettings::getSetting("wgUrl");
    if (url.empty())
        url = kUrl;
    ApiRequest request(url, WireGuard);
    request.setParams(params);
    // Only a successful reply whose body does not parse is tried again; any unsuccessful status
    // leaves at once.
    for (;;) {
        const ApiResponse reply = m_env.backend->postApiResponse(request, false, true);
        // The verification state stays as it is, also after a 401.
        if (!reply.isSuccess()) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            return Fetch::Failed;
        }
        m_env.verification->verifyActive();
        body = reply.getBody();
        // Parsed only as a test and released right away, since take() parses the body again. The
        // text "null" also parses to a null pointer and so counts as unusable.
        if (Document parsed(json_tokener_parse(body.c_str())); parsed) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
            return Fetch::Taken;
        }
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        if (isExiting())
            return Fetch::Exiting;
        m_retryWait.sleep();
        // Opens the log pair for the next attempt, as the line before the loop does for the first.
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    }
}

bool WireGuardJob::take(Conditional& trigger, const std::string& body)
{
    Document reply(json_tokener_parse(body.c_str()));
    // A reply without a configuration leaves the connection with the last
    // complete one, in both forms.
    if (KYVJSON::getString(reply.get(), "wireguard", true).empty()) {
        if (isExiting()) {
            trigger.set(0);
            return false;
        }
        KYV_LOG(LOG_WARN, "Api response from wireguardfile missing wireguard element, trying again");
        // The trigger is left set and the wait is not reset, so the next pass fetches again and
        // repeated replies of this kind are spaced further apart.
        m_retryWait.sleep();
        return true;
    }
    // Read once, so that the JSON text, the separate values and the closest server all use the
    // same forced node even if the override changes meanwhile.
    const DevOverrides::ForcedNode forced = m_hooks.forcedNode();
    VTVPNConn* connection = m_hooks.connection();
    if (connection) {
        // The reply is changed in place, so the configuration and lists read further down already
        // carry the forced key, port and gateway and the policy's DNS server. Moving those reads
        // above this call would make the two forms differ.
        applyWireguardOverrides(reply.get(), forced.ip, forced.port, forced.publicKey, m_hooks.dnsIP(),
                                connection->getDnsSuffix(), m_hooks.useLocalDns());
        connection->setAgentWireguardConfig(jsonText(reply.get()));
    }
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    const std::string config = KYVJSON::getString(reply.get(), "wireguard", true);
    KYV_LOG(LOG_DEBUG, "<<<< Got wireguard config data ");

    std::vector<RouteEntry> routes;
    const std::vector<std::string> routeTexts = KYVJSON::getStringList(reply.get(), "routes");
    if (routeTexts.empty())
        KYV_LOG(LOG_WARN, "Api response from wireguardfile missing routes data, moving on");
    for (const std::string& text : routeTexts) {
        RouteEntry route = VTNetworking::parseRoute(text);
        // An empty address marks a route that could not be parsed; it is skipped and the others
        // are still used.
        if (route.ip.empty()) {
            KYV_LOG(LOG_WARN, "getWireguard: dropping the route that cannot be read: " + text);
            continue;
        }
        routes.push_back(std::move(route));
    }
    std::vector<std::string> ports = KYVJSON::getStringList(reply.get(), "ports");
    if (ports.empty())
        KYV_LOG(LOG_WARN, "Api response from wireguardfile missing ports data, moving on");
    if (!forced.port.empty()) {
        ports = {forced.port};
        KYV_LOG(LOG_INFO, "Api response from wireguard forcing port to " + forced.port);
    }
    const std::vector<std::string> dns = KYVJSON::getStringList(reply.get(), "dns");
    if (dns.empty())
        KYV_LOG(LOG_WARN, "Api response from wireguardfile missing dns data, moving on");
    std::vector<std::string> gateways;
    if (json_object* servers = member(reply.get(), "connection", json_type_object)) {
        gateways = KYVJSON::getStringList(servers, "connect");
        if (gateways.empty())
            KYV_LOG(LOG_WARN, "getWireguard: Api response from wireguardfile missing Vorsel server data, moving on");
    } else {
        KYV_LOG(LOG_WARN, "getWireguard: API response from wireguardfile missing Vorsel connection data, moving on");
    }

    if (connection) {
        connection->setWireguardRoutes(routes);
        connection->setWireguardPorts(ports);
        connection->setWireguardDnsServers(dns);
        // The forced address and key travel beside the text; each is empty when nothing is forced.
        connection->setWireguardConfig(WireguardConfig{config, forced.ip, forced.publicKey});
        recordClosestServer(forced, gateways, ports);
    }
    m_retryWait.reset();
    // Reached only after a complete configuration, so the trigger's time marks the last good reply
    // and not the last try.
    trigger.updateTime();
    trigger.set(0);
    return true;
}

// A forced value wins over the reply's first entry. With neither, the stored host or port stays as
// it was, and a known host is saved again.
void WireGuardJob::recordClosestServer(const DevOverrides::ForcedNode& forced, const std::vector<std::string>& gateways,
                                       const std::vector<std::string>& ports)
{
    std::string host;
    {
        // Host and port change under one lock, so a reader holding the mutex sees no half-finished
        // update.
        std::lock_guard lock(m_servers.mutex);
        if (!forced.ip.empty())
            m_servers.closest = forced.ip;
        else if (!gateways.empty())
            m_servers.closest = gateways.front();
        const std::string portText = !forced.port.empty() ? forced.port : ports.empty() ? std::string()
                                                                                        : ports.front();
        if (!portText.empty()) {
            // Ports {"51820", "443"} store 51820; a first entry such as "51820x" keeps the old
            // port, and the second entry is not tried.
            if (const auto port = portNumber(portText))
                m_servers.closestPort = *port;
            else
                KYV_LOG(LOG_WARN, "getWireguard: the port " + portText + " is not a port number, the closest server's port stays " + std::to_string(m_servers.closestPort));
        }
        // Copied out under the lock, so that logging and saving the setting happen without holding
        // it.
        host = m_servers.closest;
    }
    KYV_LOG(LOG_DEBUG, "getWireguard: Closest server: " + host);
    if (!host.empty())
        VTSettings::saveSetting("lastClosestServer", host);
}

void VTServer::getWireguard()
{
    WireGuardJob::Hooks hooks;
    hooks.interfaceParams = [this] { return getInterfaceParams(false); };
    // The pointer is borrowed from the server, which keeps ownership; take() uses it only within
    // one pass.
    hooks.connection = [this] { return m_vpnConn.get(); };
    hooks.forcedNode = [this] { return m_devOverrides.forcedNode(); };
    hooks.dnsIP = [this] { return m_dnsIP.get(); };
    hooks.useLocalDns = [this] { return m_useLocalDns.load(); };
    // The braces pass the server's own mutex and fields, so the job's updates land there. The call
    // returns only when the job ends.
    WireGuardJob(jobEnvironment(), {m_serverListMutex, m_closestServer, m_closestServerPort, m_testServers}, std::move(hooks)).run();
}

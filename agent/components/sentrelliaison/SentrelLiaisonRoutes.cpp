#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <utility>

#include "agent/components/sentrelliaison/BridgeSecrets.h"
#include "agent/components/sentrelliaison/DesktopFolder.h"
#include "agent/components/sentrelliaison/SentrelLiaison.h"
#include "agent/components/sentrelliaison/UnavailableReply.h"
#include "agent/logger/Logger.h"
#include "agent/settings/Settings.h"
#include "platform/system/LocalTime.h"

namespace kyv::agent::sentrelliaison {

namespace {

struct ConfigRoute {
    const char* path;
    BytesResult (Requester::*call)(const ContextPtr&, const Bytes&, bool);
    const char* failure;
};

struct ApiRoute {
    const char* path;
    BytesResult (Requester::*call)(const ContextPtr&, const Bytes&);
    const char* failure;
};

const ConfigRoute kConfigRoutes[] = {
    {"/analyzers", &Requester::OAAnalyze, "analyzers: request for configuration failed"},
    {"/certificate", &Requester::OACert, "certificate: request for configuration failed"},
    {"/conCerts", &Requester::OAConCert, "conCerts: request for configuration failed"},
    {"/home", &Requester::OAHome, "home: request for configuration failed"},
    {"/identity", &Requester::OAIdentity, "identity: request for configuration failed"},
    {"/lzt", &Requester::OALZT, "lzt: request for configuration failed"},
    {"/ovpn", &Requester::OAOVPN, "ovpn: request for failed"},
    {"/pollTimes", &Requester::OAPollTime, "pollTimes: request for configuration failed"},
    {"/subscription", &Requester::OASubscription, "subscription: request for configuration failed"},
    {"/tunnelWFP", &Requester::OATunnelWFP, "tunnelWFP: request for configuration failed"},
    {"/statistics", &Requester::OAStatistics, "statistics: request for configuration failed"},
    {"/wireguard", &Requester::OAWireguard, "wireguard: request for configuration failed"},
    {"/serverNames", &Requester::OAServerName, "serverNames: request for configuration failed"},
};

const ApiRoute kApiRoutes[] = {
    {"/downloadfile", &Requester::OADownloadAPI, "downloadfile: failed"},
    {"/elasticfile", &Requester::OAElasticfileAPI, "elasticfile: failed to post elasticfile"},
    {"/update", &Requester::OAUpdateAPI, "update: failed to post update"},
    {"/users", &Requester::OAUsersAPI, "users: failed to post users"},
    {"/version", &Requester::OAVersionAPI, "version: failed to get version"},
    {"/vitalsigns", &Requester::OAVitalSignsAPI, "vitalSigns: failed to post vitalSigns"},
};

const ApiRoute kSaseRoutes[] = {
    {"/sase/connect", &Requester::SASEConnect, nullptr},
    {"/sase/disconnect", &Requester::SASEDisconnect, nullptr},
    {"/sase/getconnectstatus", &Requester::SASEGetConnectStatus, nullptr},
    {"/sase/getstats", &Requester::SASEGetStats, nullptr},
};

constexpr const char* kSasePrefix = "/sase/";

const auto kProcessStart = std::chrono::steady_clock::now();

// A compact JSON object of text members in the order given; an absent value is null.
std::string jsonObject(std::initializer_list<std::pair<const char*, std::optional<std::string>>> members)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    for (const auto& [name, value] : members) {
        w.Key(name);
        if (value)
            w.String(value->c_str(), static_cast<rapidjson::SizeType>(value->size()));
        else
            w.Null();
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The local wall-clock time with its zone, then the process's monotonic reading.
std::string localTimeText()
{
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    const std::tm tm = platform::LocalTime::of(seconds);
    char date[40];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = date;
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(ns % 1000000000));
    std::string fraction = digits;
    while (fraction.back() == '0') fraction.pop_back();
    if (fraction != ".") text += fraction;
    const long offset = tm.tm_gmtoff;
    char zone[64];
    std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                  (std::labs(offset) % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
    text += zone;
    const double monotonic = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
    char reading[48];
    std::snprintf(reading, sizeof reading, " m=%+.9f", monotonic);
    return text + reading;
}

} // namespace

BridgeServer::Handler SentrelLiaison::setHTTPHandlers()
{
    routes_.clear();
    for (const auto& route : kConfigRoutes) {
        routes_[route.path] = [this, route](BridgeReply& w, BridgeRequest& r) {
            if (Error err = handleConfigurationRequests(r.context(), w, r, route.call))
                logger::error(route.failure, {{"error", err}});
        };
    }
    for (const auto& route : kApiRoutes) {
        routes_[route.path] = [this, route](BridgeReply& w, BridgeRequest& r) {
            if (Error err = handleOldAgentRequest(r.context(), w, r, route.call))
                logger::error(route.failure, {{"error", err}});
        };
    }
    routes_["/collectLogs"] = [this](BridgeReply& w, BridgeRequest& r) { collectLogs(w, r); };
    routes_["/heartbeat"] = [this](BridgeReply& w, BridgeRequest& r) { heartbeat(w, r); };
    routes_["/shutdown"] = [this](BridgeReply& w, BridgeRequest& r) { shutdown(w, r); };
    routes_["/wireguardnt/createadapter"] = [this](BridgeReply& w, BridgeRequest& r) { testhook(w, r); };

    return [this](BridgeReply& w, BridgeRequest& r) {
        auto it = routes_.find(r.path());
        if (it != routes_.end()) return it->second(w, r);
        if (r.path().rfind(kSasePrefix, 0) == 0) return saseHandler(w, r);
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(404);
        w.write("404 page not found\n");
    };
}

bool SentrelLiaison::authorized(const BridgeRequest& r) const
{
    return BridgeSecrets::sameSecret(kyvAgentQuellixAuth, r.header("Authorization").value_or(""));
}

Error SentrelLiaison::preServe(BridgeReply& w, BridgeRequest& r)
{
    if (authorized(r)) return {};
    logger::error("preServe: mismatch");
    w.writeHeader(401);
    w.write("401 - Bad request");
    return Error::make("preServe: Improperly formatted request");
}

// The authorization is checked before the body is read, so a refused caller
// never makes the agent take in a body.
Error SentrelLiaison::handleConfigurationRequests(const ContextPtr& ctx, BridgeReply& w, BridgeRequest& r,
                                                  configRequest call)
{
    logger::debug("handleConfigurationRequests: ", {{"api", r.requestURI()}});
    if (Error err = preServe(w, r)) return Error::make("handleConfigurationRequests: bad request: " + err.text(), err);
    auto body = r.readBody();
    if (body.err)
        return Error::make("handleConfigurationRequests: fail to read request body: " + body.err.text(), body.err);
    if (!body.value.empty()) logger::debug("handleConfigurationRequests: ", {{"body", body.value}});
    const bool refresh = r.queryValue("refreshCache") == "1";
    auto answer = ((*req).*call)(ctx, body.value, refresh);
    if (!answer.err) {
        w.write(answer.value);
        return {};
    }
    postServeFail(w, r, UnavailableReply::configurationFailure(answer.err));
    return Error::make("handleConfigurationRequests: failed to get request config: " + answer.err.text(), answer.err);
}

Error SentrelLiaison::handleOldAgentRequest(const ContextPtr& ctx, BridgeReply& w, BridgeRequest& r, apiRequest call)
{
    logger::debug("handleOldAgentRequest: ", {{"api", r.requestURI()}});
    if (Error err = preServe(w, r)) return Error::make("handleOldAgentRequest: bad request: " + err.text(), err);
    auto body = r.readBody();
    if (body.err) return Error::make("handleOldAgentRequest: fail to read request body: " + body.err.text(), body.err);
    logger::debug("handleOldAgentRequest: ", {{"api", r.requestURI()}});
    if (!body.value.empty()) logger::debug("handleOldAgentRequest: ", {{"body", body.value}});
    auto answer = ((*req).*call)(ctx, body.value);
    if (!answer.err) {
        w.write(answer.value);
        return {};
    }
    postServeFail(w, r, answer.err);
    return Error::make("handleOldAgentRequest: failed to process request api: err " + answer.err.text(), answer.err);
}

void SentrelLiaison::postServeFail(BridgeReply& w, BridgeRequest& r, const Error& err)
{
    const UnavailableReply reply = UnavailableReply::classify(err);
    const typedefs::NetworkState state = req->NetworkState(r.context());
    logger::error("postServeFail: Service unavailable",
                  {{"reason", typedefs::toString(reply.reason)}, {"message", reply.message}, {"error", err}});
    auto document = reply.document(state);
    w.setHeader("Content-Type", document.err ? "text/plain" : "application/json");
    w.writeHeader(503);
    w.write(document.err ? reply.plainText() : document.value);
}

void SentrelLiaison::saseHandler(BridgeReply& w, BridgeRequest& r)
{
    const std::string& path = r.path();
    logger::debug("saseHandler received message", {{"request", path}});
    if (Error err = preServe(w, r)) {
        logger::error("saseHandler: " + path + ": failed on preserve", {{"err", err}});
        return;
    }
    auto body = r.readBody();
    if (body.err) {
        Error err = Error::wrap("saseHandler: " + path + ": failed to read request body", body.err);
        postServeFail(w, r, err);
        logger::error("saseHandler: " + path + ": fail to read request body.", {{"err", err}});
        return;
    }
    // The connect body holds the tunnel's private key: never logged.
    BytesResult answer{{}, Error::make("saseHandler: unknown SASE request: " + path)};
    for (const auto& route : kSaseRoutes)
        if (path == route.path) answer = ((*req).*route.call)(r.context(), body.value);
    if (answer.err) {
        Error err = Error::wrap("saseHandler: failed to execute SASE operation", answer.err);
        postServeFail(w, r, err);
        logger::error("saseHandler: " + path + ": failed to execute operation.", {{"err", err}});
        return;
    }
    logger::debug("saseHandler: " + path + ":", {{"response", answer.value}});
    w.write(answer.value);
}

void SentrelLiaison::collectLogs(BridgeReply& w, BridgeRequest& r)
{
    if (Error err = preServe(w, r)) {
        logger::warn("collectLogs: failed on preserve", {{"err", err}});
        return;
    }
    auto body = r.readBody();
    if (body.err) {
        postServeFail(w, r, Error::wrap("failed to read request body", body.err));
        logger::error("collectLogs: fail to read request body.");
        return;
    }
    if (body.value.empty()) {
        postServeFail(w, r, Error::make("empty request body"));
        logger::error("collectLogs: empty request body.");
        return;
    }
    // The agent writes the archive there with its own rights.
    if (Error err = DesktopFolder::check(body.value)) {
        postServeFail(w, r, err);
        logger::error("collectLogs: refused desktop path.", {{"err", err}});
        return;
    }
    auto collected = req->CollectLogs(r.context(), body.value);
    if (collected.err) {
        postServeFail(w, r, Error::wrap("failed to collect logs", collected.err));
        logger::error("collectLogs: failed to get appropriate response for request.");
        return;
    }
    const std::string data = jsonObject({{"desktopPath", collected.desktopPath}, {"logPath", collected.zippedLogsPath}});
    logger::debug("collectLogs: Data.", {{"data", data}});
    w.write(data);
}

void SentrelLiaison::heartbeat(BridgeReply& w, BridgeRequest& r)
{
    if (Error err = preServe(w, r)) {
        logger::error("heartbeat: failed on preserve", {{"err", err}});
        return;
    }
    w.writeHeader(200);
}

void SentrelLiaison::shutdown(BridgeReply& w, BridgeRequest& r)
{
    if (Error err = preServe(w, r)) {
        logger::error("shutdown: failed on preserve", {{"err", err}});
        return;
    }
    logger::info("shutdown: shutting sentrelliasion down due to request");
    w.writeHeader(202);
    shutdownCalled->fire();
}

void SentrelLiaison::testhook(BridgeReply& w, BridgeRequest& r)
{
    if (!settings::Settings::VeltoInternal()) {
        w.writeHeader(404);
        w.write("404 - Not Found");
        logger::debug("testhook: rejected request because VeltoInternal is false");
        return;
    }
    if (Error err = preServe(w, r)) {
        logger::error("testhook: failed on preserve", {{"err", err}});
        return;
    }
    auto body = r.readBody();
    if (body.err) {
        postServeFail(w, r, Error::wrap("testhook: failed to read request body", body.err));
        logger::error("testhook: fail to read request body");
        return;
    }
    logger::debug("testhook: received request", {{"body", body.value}});
    const Error err = req->SASECreateAdapter();
    const std::string data = jsonObject(
        {{"test_hook_err", err ? std::optional<std::string>(err.text()) : std::nullopt}, {"time", localTimeText()}});
    w.setHeader("Content-Type", "application/json");
    w.write(data);
    logger::debug("testhook: request handled successfully");
}

} // namespace kyv::agent::sentrelliaison

/*
 * Fetches the VPN profile and hands its parts to the server: the server list, the profile text and
 * the credentials. ApiJob starts a pass, which waits for the interface parameters and then takes
 * one of two ways to the back end, the agent bridge or a direct request with its own retry loop.
 * Either way fills the same body, which take parses and applies. m_retryWait is shared by the
 * direct path and take, so unusable replies lengthen one common wait until a profile is taken or a
 * fetch ends without a document.
 */
#include "core/sync/OvpnJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/AgentFetch.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/ReplyRedaction.h"
#include "core/sync/VerificationState.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr const char* kCategory = "ovpnfile";
// The wait before a repeat by attempt number, in seconds.
constexpr std::array<int64_t, 8> kRetryWaits{0, 1, 2, 4, 8, 8, 8, 60};

struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// The result is borrowed from the document and must not be released. Null objects, missing names,
// JSON nulls and wrong types all give nullptr, which lets take work on a reply that did not parse.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// Applied to reply text on its way to the log; the bridge gets it as its redact option and the
// direct path calls it itself.
std::string loggable(const std::string& text)
{
    return withoutStringMember(text, "password");
}

} // namespace

OvpnJob::OvpnJob(JobEnvironment environment, Hooks hooks)
    : m_env(std::move(environment)), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec OvpnJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = Ovpn;
    spec.method = "getOvpn";
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

void OvpnJob::run()
{
    m_job.run();
}

bool OvpnJob::runOnce()
{
    return m_job.runOnce();
}

bool OvpnJob::pass(Conditional& trigger)
{
    KYV_LOG(LOG_DEBUG, "getOvpn: >>>> Fetching API ovpnfile");
    const std::string params = ApiJob::awaitInterfaceParams(
        m_hooks.interfaceParams, "Unable to get interface parameters, looping to try again later");
    // Unlike an empty result inside a fetch, this one returns false and so ends the job.
    if (params.empty()) {
        trigger.set(0);
        return false;
    }
    KYV_LOG(LOG_INFO, "getOvpn: params is " + params);

    std::string body;
    // The setting is read on each pass, so a change takes effect with the next fetch.
    const Fetch fetch = VTSettings::isKyvAgentV2Enabled() ? agentPath(body) : directPath(params, body);
    if (fetch != Fetch::Taken) {
        m_retryWait.reset();
        // Lowered without a time stamp, since nothing was received. A failed fetch keeps the job
        // alive for the next request; only an exit ends it.
        trigger.set(0);
        return fetch != Fetch::Exiting;
    }
    return take(trigger, body);
}

OvpnJob::Fetch OvpnJob::agentPath(std::string& body)
{
    // Unlike the direct path, a 401 of the bridge leaves the verification state.
    AgentFetch::Options options;
    options.id = Ovpn;
    options.category = kCategory;
    options.method = "getOvpn";
    options.route = "ovpn";
    options.unauthorized = AgentFetch::Unauthorized::Recorded;
    options.recordBeforeLines = true;
    options.redact = loggable;
    // The bridge is sent parameters built afresh.
    const AgentFetch::Outcome outcome = AgentFetch(m_env, options).run(m_hooks.interfaceParams, body);
    if (outcome == AgentFetch::Outcome::Unauthorized)
        KYV_LOG(LOG_ERROR, "getOvpn: unauthorized");
    // Every outcome but a document is reported as Failed, so pass lowers the trigger and the job
    // goes on.
    return outcome == AgentFetch::Outcome::Document ? Fetch::Taken : Fetch::Failed;
}

OvpnJob::Fetch OvpnJob::directPath(const std::string& params, std::string& body)
{
    std::string url = VTSettings::getSetting("ovpnUrl");
    if (url.empty())
        url = kUrl;
    // Drawn once per fetch, so all the retry waits of this loop carry the same offset.
    const int64_t jitter = JobTiming::jitter();
    uint32_t attempt = 0;
    // Leaves only with a JSON body, a 401 or an exit; each other reply waits in its own way and
    // sends the request again. The request is built anew each time, so the canned file hooks are
    // asked again too.
    for (;;) {
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
        ApiRequest request(url, Ovpn);
        request.setParams(params);
        if (m_hooks.cannedReply)
            request.setResponseFile(m_hooks.cannedReply());
        if (m_hooks.cannedCode)
            request.setResponseCodeFile(m_hooks.cannedCode());
        const ApiResponse reply = m_env.backend->postApiResponse(request, false, true);
        if (reply.isServerError()) {
            KYV_LOG(LOG_WARN, "ovpn api gave api failure response, will try again after a sleep");
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            // This pause is separate from the retry table: attempt is not touched, so a server
            // error does not lengthen later waits.
            m_env.afterServerError();
        } else if (reply.isSuccess()) {
            // A successful status is enough to confirm the verification, even when the body then
            // proves not to be JSON.
            m_env.verification->verifyActive();
            body = reply.getBody();
            if (KYVJSON::isJson(body)) {
                KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
                return Fetch::Taken;
            }
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            if (isExiting())
                return Fetch::Exiting;
            m_retryWait.sleep();
        } else if (reply.isUnauthorized()) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            // Repeating the request would not help an unverified device, so the state is updated
            // and the fetch given up.
            m_env.verification->verifyNotActive();
            KYV_LOG(LOG_ERROR, "getOvpn: unauthorized");
            return Fetch::Failed;
        } else if (reply.isTooManyRequests()) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            // Waits in steps of one second so that an exit is noticed between them, however long
            // the back end asked for.
            for (int64_t second = 0; second < reply.getRetryAfter() && !isExiting(); ++second)
                JobTiming::sleep(std::chrono::seconds(1));
            KYV_LOG(LOG_DEBUG, "ovpnfile gave no response, trying again");
        } else {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            // attempt indexes both this table and the timeout table, so it must stay below 8 here.
            // With a jitter of 3, attempt 0 waits 3 s, attempt 4 waits 11 s and attempt 7 waits 63
            // s.
            const int64_t wait = kRetryWaits[attempt] + jitter;
            KYV_LOG(LOG_WARN, "Ovpn api failed, trying again in " + std::to_string(wait) + " seconds. Timeout:" + std::to_string(BackendCalls::kTimeoutTable[attempt]));
            KYV_LOG(LOG_WARN, "returned: " + logExcerpt(loggable(reply.toString())));
            // The retryNow argument and the exit test are handed along because this wait can
            // exceed a minute.
            KYVAPIs::waitForRetry(Ovpn, attempt, wait, m_env.retryNow, true, [] { return isExiting(); });
        }
        if (isExiting())
            return Fetch::Exiting;
    }
}

bool OvpnJob::take(Conditional& trigger, const std::string& body)
{
    Document reply(json_tokener_parse(body.c_str()));
    if (json_object* connection = member(reply.get(), "connection", json_type_object)) {
        KYV_LOG(LOG_INFO, "Setting connection from ovpn response");
        // Done before the profile is looked at, so a reply without "ovpn" still updates the
        // servers. The object belongs to reply and is valid only until take returns.
        m_hooks.parseServers(connection);
    } else {
        KYV_LOG(LOG_ERROR, "could not get connection from ovpnfile response");
    }
    if (!member(reply.get(), "ovpn", json_type_string)) {
        if (isExiting()) {
            trigger.set(0);
            return false;
        }
        // Fetched again on the next pass, after a wait that grows.
        KYV_LOG(LOG_WARN, "getOvpn: Api response from ovpnfile missing ovpn element, trying again");
        // The trigger stays raised, which is what brings the next pass here. m_retryWait is a
        // member, so its growth carries over from pass to pass.
        m_retryWait.sleep();
        return true;
    }
    const std::string profile = KYVJSON::getString(reply.get(), "ovpn", true);
    m_hooks.storeProfile(profile);
    // A user name without a password is no credential at all.
    std::string password;
    std::string user;
    // The user name is read only along with a password; otherwise both strings stay empty and are
    // passed on like that.
    if (member(reply.get(), "password", json_type_string)) {
        password = KYVJSON::getString(reply.get(), "password", true);
        user = KYVJSON::getString(reply.get(), "username");
    }
    // Without a connection object the credentials are dropped, but the profile is still stored and
    // written.
    if (VTVPNConn* connection = m_hooks.connection())
        connection->setOvpnCredentials(user, password);
    std::fill(password.begin(), password.end(), '\0');
    password.clear();
    user.clear();
    KYV_LOG(LOG_DEBUG, "<<<< Got ovpn data.");
    // The profile carries the tunnel's private key inline.
    KYV_LOG(LOG_DEBUG, "ovpn data: " + withoutInlineKeys(profile));
    // This hook receives no text, so it comes after storeProfile has handed the profile over.
    m_hooks.writeProfile();
    m_retryWait.reset();
    // Stamped before it is lowered, and only here: of all the ways through a pass, this alone
    // delivered a profile.
    trigger.updateTime();
    trigger.set(0);
    return true;
}

void VTServer::getOvpn()
{
    OvpnJob::Hooks hooks;
    hooks.interfaceParams = [this] { return getInterfaceParams(false); };
    // Asked at the moment of use, so take sees the connection object that exists then; the pointer
    // is borrowed from the server.
    hooks.connection = [this] { return m_vpnConn.get(); };
    hooks.parseServers = [this](json_object* connection) { parseOvpnServers(connection); };
    hooks.storeProfile = [this](const std::string& profile) { m_ovpnProfile.set(profile); };
    hooks.writeProfile = [this] { writeOvpn(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().ovpnPath; };
    hooks.cannedCode = [this] { return m_devOverrides.cannedPaths().ovpnCodePath; };
    OvpnJob(jobEnvironment(), std::move(hooks)).run();
}

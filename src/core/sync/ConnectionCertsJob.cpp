#include "core/sync/ConnectionCertsJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/AgentFetch.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/GrowingWait.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr const char* kCategory = "conCerts";
// The wait before a repeat by attempt number, in seconds.
constexpr std::array<int64_t, 8> kRetryWaits{0, 1, 2, 4, 8, 8, 8, 60};

struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

} // namespace

ConnectionCertsJob::ConnectionCertsJob(JobEnvironment environment, Hooks hooks)
    : m_env(std::move(environment)), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec ConnectionCertsJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = ConnectionCerts;
    spec.method = "getConnectionCerts";
    spec.logEvery = 200;
    spec.recountPreconditionFailures = true;
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

void ConnectionCertsJob::run()
{
    m_job.run();
}

bool ConnectionCertsJob::runOnce()
{
    return m_job.runOnce();
}

bool ConnectionCertsJob::pass(Conditional& trigger)
{
    KYV_LOG(LOG_DEBUG, "getConnectionCerts: >>>> Fetching API conCerts");
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    std::string body;
    const Fetch fetch = VTSettings::isKyvAgentV2Enabled() ? agentPath(body) : directPath(trigger, body);
    if (fetch == Fetch::Taken && isExiting())
        return false;
    if (fetch != Fetch::Taken) {
        trigger.set(0);
        return fetch != Fetch::Exiting;
    }
    take(body);
    trigger.updateTime();
    trigger.set(0);
    return true;
}

ConnectionCertsJob::Fetch ConnectionCertsJob::agentPath(std::string& body)
{
    // The reply carries the private key.
    AgentFetch::Options options;
    options.id = ConnectionCerts;
    options.category = kCategory;
    options.method = "getConnectionCerts";
    options.route = "conCerts";
    options.unauthorized = AgentFetch::Unauthorized::UnverifiesUnrecorded;
    options.logDocument = false;
    const AgentFetch::Outcome outcome = AgentFetch(m_env, options).run({}, body);
    return outcome == AgentFetch::Outcome::Document ? Fetch::Taken : Fetch::Failed;
}

ConnectionCertsJob::Fetch ConnectionCertsJob::directPath(Conditional& trigger, std::string& body)
{
    std::string url = VTSettings::getSetting("conCertsUrl");
    if (url.empty())
        url = kUrl;
    const int64_t jitter = JobTiming::jitter();
    uint32_t attempt = 0;
    // The back-off over bodies that are not JSON.
    GrowingWait backoff;
    for (;;) {
        if (isExiting())
            return Fetch::Exiting;
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
        ApiRequest request(url, ConnectionCerts);
        if (m_hooks.cannedReply)
            request.setResponseFile(m_hooks.cannedReply());
        if (m_hooks.cannedCode)
            request.setResponseCodeFile(m_hooks.cannedCode());
        const ApiResponse reply = m_env.backend->postApiResponse(request, true, true);
        if (reply.isServerError()) {
            KYV_LOG(LOG_WARN, "certificates api gave api failure response, ignoring");
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            // Lowered at once, so that waiting requesters go on; the job
            // itself keeps asking in this cycle.
            trigger.set(0);
            m_env.afterServerError();
        } else if (reply.isSuccess()) {
            m_env.verification->verifyActive();
            body = reply.getBody();
            if (KYVJSON::isJson(body)) {
                KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
                return Fetch::Taken;
            }
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            backoff.sleep();
        } else if (reply.isUnauthorized()) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            m_env.verification->verifyNotActive();
            return Fetch::Failed;
        } else if (reply.isTooManyRequests()) {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            for (int64_t second = 0; second < reply.getRetryAfter() && !isExiting(); ++second)
                JobTiming::sleep(std::chrono::seconds(1));
            KYV_LOG(LOG_DEBUG, "Connection Certs gave no response, trying again");
        } else {
            KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
            const int64_t wait = kRetryWaits[attempt] + jitter;
            KYV_LOG(LOG_WARN, "Connection Certs api failed, trying again in " + std::to_string(wait) + " seconds. Timeout:" + std::to_string(BackendCalls::kTimeoutTable[attempt]));
            KYV_LOG(LOG_WARN, "returned: " + logExcerpt(reply.toString()));
            KYVAPIs::waitForRetry(ConnectionCerts, attempt, wait, m_env.retryNow, true, [] { return isExiting(); });
        }
    }
}

void ConnectionCertsJob::take(const std::string& body)
{
    Document reply(json_tokener_parse(body.c_str()));
    const std::string ca = KYVJSON::getString(reply.get(), "ca");
    const std::string cert = KYVJSON::getString(reply.get(), "cert");
    std::string key = KYVJSON::getString(reply.get(), "key", true);
    VTVPNConn* connection = m_hooks.connection();
    if (!cert.empty() && !key.empty() && connection)
        connection->setConnectionCerts(ca, cert, key);
    std::fill(key.begin(), key.end(), '\0');
}

void VTServer::getConnectionCerts()
{
    ConnectionCertsJob::Hooks hooks;
    hooks.connection = [this] { return m_vpnConn.get(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().conCertsPath; };
    hooks.cannedCode = [this] { return m_devOverrides.cannedPaths().conCertsCodePath; };
    ConnectionCertsJob(jobEnvironment(), std::move(hooks)).run();
}

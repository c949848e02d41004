/*
 * Carries one back-end job through its passes: run() repeats runOnce(), which waits on the
 * trigger, tests the preconditions and then hands over to the job's own pass, the agent path or
 * the direct path. Both built-in paths end in finish(), which lowers the trigger on success and
 * failure alike, so that whoever raised it goes on, and stamps the time only when the reply
 * handler took the reply. The Spec supplies what differs between jobs, the JobEnvironment what
 * belongs to the server.
 */
#include "core/sync/ApiJob.h"
#include "common/KYVJSON.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

namespace {

constexpr std::chrono::milliseconds kParamsPoll{100};

} // namespace

ApiJob::ApiJob(Spec spec, JobEnvironment environment) : m_spec(std::move(spec)), m_env(std::move(environment)) { }

void ApiJob::run()
{
    while (runOnce()) {
    }
    // Lowered once more at exit, since a round that ended on a failed precondition leaves it
    // raised and a waiter could stay blocked.
    m_env.trigger(m_spec.id).set(0);
}

bool ApiJob::preconditionsHold()
{
    const bool hold = !m_env.udid().empty() && m_env.initialized() && (!m_spec.needsVerified || !m_env.verification->isFailed()) && !isExiting();
    if (hold)
        return true;
    // The count is tested before it goes up, so with logEvery at 20 the failures 1, 21 and 41 are
    // logged. logEvery must not be 0, as it is the divisor.
    if (m_preconditionFailures++ % m_spec.logEvery == 0)
        KYV_LOG(LOG_DEBUG, m_spec.method + ": precondition failure");
    return false;
}

bool ApiJob::runOnce()
{
    Conditional& trigger = m_env.trigger(m_spec.id);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    if (!preconditionsHold()) {
        // The trigger is not lowered here, so the request stands and is tried again on the next
        // round.
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, m_spec.logEvery);
        return !isExiting();
    }
    if (m_spec.recountPreconditionFailures)
        m_preconditionFailures = 0;
    // finish() is not called on this branch, so lowering and stamping the trigger is left to the
    // job's pass.
    if (m_spec.pass)
        return m_spec.pass(trigger) && !isExiting();
    KYV_LOG(LOG_DEBUG, m_spec.method + ": >>>> Fetching API " + m_spec.apiName);
    if (VTSettings::isKyvAgentV2Enabled())
        agentPath(trigger, m_env.udid());
    else
        directPath(trigger);
    return !isExiting();
}

std::string ApiJob::awaitInterfaceParams(const std::function<std::string()>& build, const std::string& failureLine)
{
    std::string params = build();
    for (int64_t failures = 0; params.empty() && !isExiting(); ++failures) {
        // One line per 20 polls of 100 ms is about one every two seconds, plus the time build()
        // takes.
        if (failures % 20 == 0)
            KYV_LOG(LOG_ERROR, failureLine);
        JobTiming::sleep(kParamsPoll);
        params = build();
    }
    // Parameters that arrive while the process is exiting are dropped, so callers need to test
    // only for an empty string.
    return isExiting() ? std::string() : params;
}

void ApiJob::agentPath(Conditional& trigger, const std::string& udid)
{
    KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    const std::string body = m_spec.agentBody ? m_spec.agentBody() : std::string();
    uint32_t status = 0;
    // takeRefreshCache() lowers the request before the outcome is known; a failed call does not
    // raise it again here.
    const std::string reply = m_env.client->getKyvAgentV2Response(udid, port, m_spec.route, body,
                                                                  m_env.takeRefreshCache(m_spec.id), status);
    if (status >= 200 && status <= 299 && !m_spec.agentReplyRead) {
        KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "SUCCESS");
        KYV_LOG(LOG_DEBUG, m_spec.method + ": kyvagentV2 returned: " + logExcerpt(reply));
        // A missing handler counts as a reply not taken: the trigger is lowered but the time is
        // not stamped.
        finish(trigger, m_spec.handleReply && m_spec.handleReply(reply));
        return;
    }
    if (status >= 200 && status <= 299) {
        // Tested before verifyActive(), so a 2xx with an unreadable body does not touch the
        // verification state.
        if (!KYVJSON::isJson(reply)) {
            KYV_LOG(LOG_ERROR, m_spec.method + ": kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "FAIL");
            finish(trigger, false);
            return;
        }
        m_env.verification->verifyActive();
        KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "SUCCESS");
        if (m_spec.logReply)
            KYV_LOG(LOG_DEBUG, m_spec.method + ": kyvagentV2 returned: " + logExcerpt(reply));
        finish(trigger, m_spec.handleReply && m_spec.handleReply(reply));
        return;
    }
    // With agentUnauthorizedVerifies off, a 401 falls through to the bad-status lines and leaves
    // the verification state alone.
    if (status == 401 && m_spec.agentUnauthorizedVerifies) {
        m_env.verification->verifyNotActive();
        KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "FAIL");
        finish(trigger, false);
        return;
    }
    KYV_LOG(LOG_ERROR, m_spec.method + ": kyvagentv2 bad return code: " + std::to_string(status));
    KYV_LOG(LOG_ERROR, m_spec.method + ": kyvagentv2 bad return resp: " + (m_spec.logReply ? logExcerpt(reply) : std::string()));
    KYVLogger::logDdosEvent(m_spec.category, "call kyvagentv2", "FAIL");
    finish(trigger, false);
}

void ApiJob::directPath(Conditional& trigger)
{
    KYVLogger::logDdosEvent(m_spec.category, "call tavrin", "NA");
    std::string url = m_spec.urlSetting.empty() ? std::string() : VTSettings::getSetting(m_spec.urlSetting);
    if (url.empty())
        url = m_spec.urlTemplate;
    ApiRequest request(url, m_spec.id);
    if (m_spec.prepare)
        m_spec.prepare(request);
    const ApiResponse reply = m_spec.wrapper == Wrapper::Get
        ? m_env.backend->getApiResponse(request, m_spec.repairNetwork, m_spec.requireBody)
        : m_env.backend->postApiResponse(request, m_spec.requireBody, m_spec.retry);

    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, m_spec.failureLine);
        KYVLogger::logDdosEvent(m_spec.category, "call tavrin", "FAIL");
        // Lowered before the pause, otherwise whoever waits on the trigger would also wait out
        // afterServerError().
        finish(trigger, false);
        m_env.afterServerError();
        return;
    }
    if (reply.isUnauthorized()) {
        KYVLogger::logDdosEvent(m_spec.category, "call tavrin", "FAIL");
        m_env.verification->verifyNotActive();
        finish(trigger, false);
        return;
    }
    if (reply.isSuccess()) {
        m_env.verification->verifyActive();
        KYVLogger::logDdosEvent(m_spec.category, "call tavrin", "SUCCESS");
        if (m_spec.logReply)
            KYV_LOG(LOG_DEBUG, m_spec.method + ": " + reply.toString());
        finish(trigger, m_spec.handleReply && m_spec.handleReply(reply.getBody()));
        return;
    }
    if (m_spec.otherStatus)
        m_spec.otherStatus(reply);
    finish(trigger, false);
}

void ApiJob::finish(Conditional& trigger, bool success)
{
    if (success)
        trigger.updateTime();
    trigger.set(0);
}

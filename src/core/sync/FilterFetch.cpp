/*
 * Fetches one filter document and hands it to the job's own parser. The pass goes either through
 * the agent bridge or straight to the back end, where run repeats the request until it has JSON,
 * is refused or runs out of attempts. When a document arrives, run leaves the trigger as it is, so
 * dealing with it then falls to take.
 */
#include "core/sync/FilterFetch.h"
#include "common/KYVJSON.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/GrowingWait.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <algorithm>

FilterFetch::Outcome FilterFetch::run(const ApiRequest& request, Conditional& trigger, std::string& body)
{
    const char* category = m_texts.category;
    // Declared outside the loop so that the wait keeps growing over all malformed replies of one
    // run, even with other failures in between.
    GrowingWait invalidWait;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KYVLogger::logDdosEvent(category, "call tavrin", "NA");
        const ApiResponse reply = m_env.backend->postApiResponse(request, true, true);
        if (reply.isServerError()) {
            KYV_LOG(LOG_WARN, m_texts.serverFailure);
            KYVLogger::logDdosEvent(category, "call tavrin", "FAIL");
            // Already lowered here, so the exit return below need not do it again. The retry still
            // counts against the attempts.
            trigger.set(0);
            m_env.afterServerError();
            if (isExiting())
                return Outcome::Exiting;
            continue;
        }
        if (reply.isSuccess()) {
            // The success status alone confirms the device; this happens before the body is looked
            // at, so a malformed reply confirms it too.
            m_env.verification->verifyActive();
            if (KYVJSON::isJson(reply.getBody())) {
                KYVLogger::logDdosEvent(category, "call tavrin", "SUCCESS");
                body = reply.getBody();
                return Outcome::Document;
            }
            KYVLogger::logDdosEvent(category, "call tavrin", "FAIL");
            if (isExiting()) {
                trigger.set(0);
                return Outcome::Exiting;
            }
            KYV_LOG(LOG_DEBUG, m_texts.malformed);
            invalidWait.sleep();
            continue;
        }
        if (reply.isUnauthorized()) {
            KYVLogger::logDdosEvent(category, "call tavrin", "FAIL");
            m_env.verification->verifyNotActive();
            trigger.set(0);
            return Outcome::Ended;
        }
        KYVLogger::logDdosEvent(category, "call tavrin", "FAIL");
        if (reply.isTooManyRequests()) {
            // The server's figure is capped, then slept one second at a time so that shutdown is
            // noticed between the steps. A value of 0 or less gives no wait.
            const int64_t seconds = std::min(reply.getRetryAfter(), KYVAPIs::kMaxRetryAfterSeconds);
            for (int64_t second = 0; second < seconds && !isExiting(); ++second)
                JobTiming::sleep(std::chrono::seconds(1));
            KYV_LOG(LOG_DEBUG, m_texts.noResponse);
        } else {
            KYV_LOG(LOG_DEBUG, m_texts.unexpected + std::to_string(reply.getCode()));
        }
        if (isExiting()) {
            trigger.set(0);
            return Outcome::Exiting;
        }
    }
    KYV_LOG(LOG_DEBUG, m_texts.gaveUp);
    if (m_texts.recordGiveUp)
        KYVLogger::logDdosEvent(category, "call tavrin", "FAIL");
    trigger.set(0);
    return Outcome::Ended;
}

bool FilterFetch::pass(const Route& route, Conditional& trigger, const std::string& params,
                       const std::function<bool(const std::string& document)>& take)
{
    std::string body;
    if (VTSettings::isKyvAgentV2Enabled()) {
        if (AgentFetch(m_env, route.agent).run([&] { return params; }, body) == AgentFetch::Outcome::Document)
            take(body);
        else
            trigger.set(0);
        return true;
    }
    // Looked up on each direct pass, so a changed setting takes effect at the next one.
    std::string url = VTSettings::getSetting(route.urlSetting);
    if (url.empty())
        url = route.urlTemplate;
    ApiRequest request(url, route.id);
    request.setParams(params);
    // An empty function object tests false, and the request then keeps its normal reply source.
    if (route.cannedReply)
        request.setResponseFile(route.cannedReply());
    if (route.cannedCode)
        request.setResponseCodeFile(route.cannedCode());
    // Only an exit ends the calling thread. A pass that ended without a document returns true, so
    // the job carries on with later triggers.
    switch (run(request, trigger, body)) {
    case Outcome::Exiting:
        return false;
    case Outcome::Ended:
        return true;
    case Outcome::Document:
        break;
    }
    return take(body);
}

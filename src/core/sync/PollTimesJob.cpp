/*
 * Waits for the ApiPollTimes trigger, fetches a JSON document of poll times and applies it to the
 * shared table. run() repeats runOnce(), which chooses the agent or the direct path by a setting
 * at each pass. Both paths check that the body parses before applyDocument() updates the table,
 * stamps the trigger and clears it. The stamp is renewed on success alone, which is how the
 * refresh scheduler tells a good run from a failed one.
 */
#include "core/sync/PollTimesJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"
#include "core/sync/PollTimeTable.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <algorithm>

namespace {

constexpr const char* kCategory = "apiPollTimes";
// Seconds waited before the next try, by attempt index (plus the jitter).
constexpr std::array<int64_t, 8> kWaits{0, 1, 2, 4, 8, 8, 8, 60};

// json_object_put drops one reference, which frees a freshly parsed document. unique_ptr skips the
// call for null, so a failed parse needs no special case.
struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonDocument = std::unique_ptr<json_object, JsonDeleter>;

} // namespace

PollTimesJob::PollTimesJob(JobEnvironment environment, PollTimeTable& table)
    : m_env(std::move(environment)), m_table(table), m_jitter(JobTiming::jitter())
{
}

void PollTimesJob::run()
{
    while (runOnce()) {
    }
    // The trigger ends at 0 so that a thread waiting for this job to finish is not held up once
    // the loop is over.
    m_env.trigger(ApiPollTimes).set(0);
}

bool PollTimesJob::runOnce()
{
    Conditional& trigger = m_env.trigger(ApiPollTimes);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    const std::string udid = m_env.udid();
    if (udid.empty() || !m_env.initialized() || m_env.verification->isFailed()) {
        // The post-increment lets the very first failure be logged, since 0 % 200 is 0. The
        // trigger is not cleared here, so the request still stands when the preconditions hold.
        if (m_preconditionFailures++ % 200 == 0)
            KYV_LOG(LOG_DEBUG, "apiPollTimes: precondition failure");
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, 200);
        return !isExiting();
    }
    KYV_LOG(LOG_DEBUG, "apiPollTimes: >>>> Fetching API apiPollTimes");
    if (VTSettings::isKyvAgentV2Enabled())
        agentPath(udid);
    else
        directPath();
    return !isExiting();
}

// Expects a body that the caller has already found to be valid JSON. A document that names no
// known row changes nothing in the table but still counts as a success.
void PollTimesJob::applyDocument(const std::string& body)
{
    JsonDocument document{json_tokener_parse(body.c_str())};
    m_table.apply(document.get());
    Conditional& trigger = m_env.trigger(ApiPollTimes);
    // The stamp must be renewed before the trigger goes to 0: the scheduler looks at the stamp as
    // soon as it reads 0, and in the other order could count a good run as failed.
    trigger.updateTime();
    trigger.set(0);
}

void PollTimesJob::agentPath(const std::string& udid)
{
    Conditional& trigger = m_env.trigger(ApiPollTimes);
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    uint32_t status = 0;
    const std::string reply = m_env.client->getKyvAgentV2Response(udid, port, "pollTimes", "",
                                                                  m_env.takeRefreshCache(ApiPollTimes), status);
    if (status >= 200 && status <= 299) {
        // This document is parsed only as a test and freed at once. The JSON text "null" also
        // parses to a null pointer, so it is treated as invalid.
        if (JsonDocument(json_tokener_parse(reply.c_str()))) {
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
            KYV_LOG(LOG_DEBUG, "apiPollTimesF: kyvagentV2 returned: " + logExcerpt(reply));
            applyDocument(reply);
            return;
        }
        KYV_LOG(LOG_ERROR, "apiPollTimesF: kyvagentV2 returned null or invalid json");
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
    } else if (status == 401) {
        m_env.verification->verifyNotActive();
    } else {
        KYV_LOG(LOG_ERROR, "apiPollTimesF: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "apiPollTimesF: kyvagentv2 bad return resp: " + logExcerpt(reply));
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
    }
    // Reached by every outcome but success. The stamp stays old, so the scheduler counts a failed
    // attempt and backs off before it fires again.
    trigger.set(0);
}

// Makes one request per call. Only success and an unauthorized reply clear the trigger here; the
// other outcomes wait and return, leaving the retry to the next runOnce().
void PollTimesJob::directPath()
{
    Conditional& trigger = m_env.trigger(ApiPollTimes);
    if (m_env.refreshDevSettings)
        m_env.refreshDevSettings();
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    KYV_LOG(LOG_DEBUG, std::string("Pulling api poll time data from api url: ") + kUrl);
    ApiRequest request(kUrl, ApiPollTimes);
    request.setResponseFile(VTSettings::getSetting("pollTimePath"));
    // m_attempt indexes both this table and kWaits, which has 8 entries, so it must stay within 0
    // to 7.
    request.setTimeoutMs(KYVAPIs::kTimeoutTable[m_attempt]);
    const ApiResponse reply = m_env.client->getResponse(request);
    auto waitTable = [&] {
        // At attempt 3 with a jitter of 2, the wait is 4 + 2 = 6 seconds.
        const int64_t wait = kWaits[m_attempt] + m_jitter;
        KYV_LOG(LOG_WARN, "apiPollTimes: api failed, trying again in " + std::to_string(wait) + " seconds. Timeout:" + std::to_string(KYVAPIs::kTimeoutTable[m_attempt]));
        KYV_LOG(LOG_WARN, "returned: " + logExcerpt(reply.toString()));
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        KYVAPIs::waitForRetry(ApiPollTimes, m_attempt, wait, m_env.retryNow, true, [] { return isExiting(); });
    };

    if (reply.isUnauthorized()) {
        m_env.verification->verifyNotActive();
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        trigger.set(0);
        return;
    }
    if (reply.isTooManyRequests()) {
        if (reply.getRetryAfter() <= 0) {
            // Without a Retry-After the table's wait keeps the next try from
            // following at once.
            waitTable();
            return;
        }
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        // The cap keeps a huge Retry-After from stalling the job, and sleeping one second at a
        // time lets an exit be noticed between the steps.
        const int64_t seconds = std::min(reply.getRetryAfter(), KYVAPIs::kMaxRetryAfterSeconds);
        for (int64_t second = 0; second < seconds && !isExiting(); ++second)
            JobTiming::sleep(std::chrono::seconds(1));
        KYV_LOG(LOG_DEBUG, "apiPollTImes:" + apiCallName(ApiPollTimes) + " gave no response, trying again");
        return;
    }
    if (!reply.isSuccess()) {
        waitTable();
        return;
    }
    if (!JsonDocument(json_tokener_parse(reply.getBody().c_str()))) {
        KYV_LOG(LOG_WARN, "apiPollTimes: reply is not JSON, trying again in " + std::to_string(m_invalidWait / 10) + " seconds");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        // The field counts tenths of a second, so 10 gives 1000 ms. The waits run 1, 2, 4 and so
        // on up to 64 seconds, where the doubling stops.
        JobTiming::sleep(std::chrono::milliseconds(m_invalidWait * 100));
        if (m_invalidWait < 640)
            m_invalidWait *= 2;
        return;
    }
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    applyDocument(reply.getBody());
    // The next failure starts again with the first timeout and the first wait of the tables.
    m_attempt = 0;
}

void VTServer::apiPollTimes()
{
    // The table passed here is the one refreshAPIS() reads, so new poll times take effect at the
    // scheduler's next lookup.
    PollTimesJob(jobEnvironment(), m_apiPollTimes).run();
}

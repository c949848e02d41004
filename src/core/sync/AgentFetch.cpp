/*
 * Makes one call to the bridge on the local port and sorts the answer by status. A 2xx reply that
 * parses as JSON becomes Document and marks the device active, a 401 becomes Unauthorized, and
 * everything else is Failed. The options choose which statistics records are written and whether
 * they come before or after the log lines. Whatever the bridge answered stays in reply, so callers
 * go by the outcome before they read it.
 */
#include "core/sync/AgentFetch.h"
#include "common/KYVJSON.h"

#include "common/KYVLogger.h"
#include "common/LogExcerpt.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

AgentFetch::Outcome AgentFetch::run(const std::function<std::string()>& requestBody, std::string& reply)
{
    const char* category = m_options.category;
    const std::string method = m_options.method;
    KYVLogger::logDdosEvent(category, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    const std::string body = requestBody ? requestBody() : std::string();
    // A status that stays 0 matches neither the 2xx range nor 401 and ends as Failed.
    uint32_t status = 0;
    reply = m_env.client->getKyvAgentV2Response(m_env.udid(), port, m_options.route, body,
                                                m_env.takeRefreshCache(m_options.id), status);
    if (status >= 200 && status <= 299) {
        // A 200 with a body that is not JSON is a failure too, and it leaves the verification
        // state as it was.
        if (!KYVJSON::isJson(reply)) {
            KYV_LOG(LOG_ERROR, method + ": kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent(category, "call kyvagentv2", "FAIL");
            return Outcome::Failed;
        }
        m_env.verification->verifyActive();
        // Without logDocument the line still appears, but ends after "returned: ".
        const std::string line = method + ": kyvagentV2 returned: " + (m_options.logDocument ? loggable(reply) : std::string());
        if (m_options.replyLineFirst)
            KYV_LOG(LOG_DEBUG, line);
        KYVLogger::logDdosEvent(category, "call kyvagentv2", "SUCCESS");
        if (!m_options.replyLineFirst)
            KYV_LOG(LOG_DEBUG, line);
        return Outcome::Document;
    }
    // Recorded writes the record only, UnverifiesUnrecorded changes the state only, and Unverifies
    // does both, the state first.
    if (status == 401) {
        if (m_options.unauthorized != Unauthorized::Recorded)
            m_env.verification->verifyNotActive();
        if (m_options.unauthorized != Unauthorized::UnverifiesUnrecorded)
            KYVLogger::logDdosEvent(category, "call kyvagentv2", "FAIL");
        return Outcome::Unauthorized;
    }
    if (m_options.recordBeforeLines)
        KYVLogger::logDdosEvent(category, "call kyvagentv2", "FAIL");
    KYV_LOG(LOG_ERROR, method + ": kyvagentv2 bad return code: " + std::to_string(status));
    KYV_LOG(LOG_ERROR, method + ": kyvagentv2 bad return resp: " + loggable(reply));
    if (!m_options.recordBeforeLines)
        KYVLogger::logDdosEvent(category, "call kyvagentv2", "FAIL");
    return Outcome::Failed;
}

std::string AgentFetch::loggable(const std::string& text) const
{
    // Redaction comes before the excerpt, so that it works on the whole text and not on a piece
    // cut in the middle of what it looks for.
    return logExcerpt(m_options.redact ? m_options.redact(text) : text);
}

/*
 * Tries the configured health checks in order until one answers, and counts the passes in a row in
 * which none did. A success clears the count and both flags; at the limit the last error picks the
 * flag to raise, and the tunnel is reconnected if it is connected and the setting is not "1". The
 * list lock is held only to count the entries or copy one, not during a request.
 */
#include "core/protection/HttpHealthChecks.h"

#include "common/KYVLogger.h"

#include <optional>

void HttpHealthChecks::runPass()
{
    size_t count = 0;
    {
        std::lock_guard lock(m_members.listMutex);
        count = m_members.list.size();
    }
    if (count == 0) {
        KYV_LOG(LOG_WARN, "No http health checks configured, returning");
        return;
    }
    int32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        std::optional<HttpHealthCheck> entry;
        {
            // The home policy may have replaced the list since it was counted.
            std::lock_guard lock(m_members.listMutex);
            if (i < m_members.list.size())
                entry = m_members.list[i];
        }
        if (!entry)
            break;
        // Cleared per entry, so after the loop it holds the last entry's error: a DNS failure
        // followed by a wrong status raises healthCheckFail, not healthCheckFailDns.
        result = 0;
        if (m_hooks.check(entry->url, m_members.timeoutSeconds, entry->code, result)) {
            m_members.failures = 0;
            m_members.healthCheckFail = false;
            m_members.healthCheckFailDns = false;
            return;
        }
        if (result == kCouldNotResolveHost) {
            KYV_LOG(LOG_WARN, "DNS is broken again, verifying settings");
            m_hooks.verifyDns();
        } else {
            KYV_LOG(LOG_WARN, "HealthCheck Failed: Health check of " + entry->url + " didn't give " + std::to_string(entry->code) + " gave: " + std::to_string(result));
        }
    }
    KYV_LOG(LOG_ERROR, "All http health checks failed, incrementing failure count");
    const int32_t failures = ++m_members.failures;
    const int32_t limit = m_members.failCount;
    if (failures < limit)
        return;
    (result == kCouldNotResolveHost ? m_members.healthCheckFailDns : m_members.healthCheckFail) = true;
    KYV_LOG(LOG_ERROR, "HealthCheck Failed: http Health Check count is now " + std::to_string(failures) + " which is >= " + std::to_string(limit) + " reconnecting.");
    if (m_hooks.disableSetting() != "1" && m_hooks.connected())
        m_hooks.reconnect();
}

/*
 * Carries out the attempts of a version check and spaces them out. Each attempt takes its
 * time-out, and each failure its wait, from tables indexed by m_attempt, which rises by one per
 * failure and stays at the last entry. The two paths return an answer for the caller to judge, or
 * none when the thread must end. Each attempt is counted as "NA" when sent and as "FAIL" when it
 * fails; the success is counted by the caller.
 */
#include "updater/VersionFetch.h"

#include "common/KYVLogger.h"
#include "corelib/KYVAPIs.h"

#include <algorithm>

namespace {

void statistics(const char* result)
{
    KYVLogger::logDdosEvent("version", "call tavrin", result);
}

} // namespace

VersionFetch::VersionFetch(Hooks hooks) : m_hooks(std::move(hooks)) { }

ApiResponse VersionFetch::sendAttempt(const std::string& url, const std::string& responseFile)
{
    ApiRequest request(url, Untracked);
    request.setTimeoutMs(kTimeoutsMs[m_attempt]);
    if (!responseFile.empty())
        request.setResponseFile(responseFile);
    return m_hooks.send(request);
}

// Must run before raiseAttempt, so that the logged time-out is the one the failed attempt had.
void VersionFetch::logFailure(int64_t wait) const
{
    KYV_LOG(LOG_WARN, "Fetch version api failed, trying again in " + std::to_string(wait) + " seconds. Timeout:" + std::to_string(kTimeoutsMs[m_attempt]));
}

void VersionFetch::raiseAttempt()
{
    // The index stops at 7, the last entry of both tables, so the lookups stay in range however
    // long the failures go on.
    if (m_attempt < kLastAttempt)
        ++m_attempt;
}

bool VersionFetch::sleepSeconds(int64_t seconds)
{
    // Every step sees the flags, so that a restart of the check never waits
    // out a whole minute.
    const std::chrono::milliseconds wait = std::chrono::seconds(seconds);
    // One second is two steps of 500 ms. A wait of 0 skips the loop, yet the flags are still asked
    // below.
    for (std::chrono::milliseconds slept{0}; slept < wait; slept += kSleepStep) {
        if (m_hooks.ended())
            return false;
        m_hooks.sleep(kSleepStep);
    }
    return !m_hooks.ended();
}

std::optional<ApiResponse> VersionFetch::normalPath(int jitter)
{
    m_hooks.readSettings();
    statistics("NA");
    const std::string url = m_hooks.url();
    KYV_LOG(LOG_DEBUG, "versionPath isn't set, reading version data from " + url);
    ApiResponse response = sendAttempt(url, {});

    // A failed transfer reaches here as a 429 too: the same URL is tried
    // again after the server's (or the client's) Retry-After.
    while (response.isTooManyRequests()) {
        // With a jitter of 5 the failures in a row wait 5, 6, 7, 9, 13, 13, 13 and then 65 seconds
        // each.
        int64_t wait = failedWait(jitter);
        if (response.getRetryAfter() > 0) {
            // The capped Retry-After is added to the usual wait and does not replace it: at index
            // 3 with jitter 5, a Retry-After of 30 gives 4 + 5 + 30 = 39 seconds.
            const int64_t retryAfter = std::min(response.getRetryAfter(), KYVAPIs::kMaxRetryAfterSeconds);
            wait += retryAfter;
            KYV_LOG(LOG_DEBUG, "Retry-After is " + std::to_string(retryAfter));
        }
        statistics("FAIL");
        logFailure(wait);
        if (!sleepSeconds(wait))
            return std::nullopt;
        raiseAttempt();
        if (m_hooks.disabled()) {
            KYV_LOG(LOG_DEBUG, "getVersion: was disabled, continuing getResponse while doing nothing");
            // This answer is still the 429; the caller finds it unusable and goes idle.
            return response;
        }
        KYV_LOG(LOG_INFO, "Trying " + url + " again after Retry-After timeout");
        statistics("NA");
        response = sendAttempt(url, {});
    }

    // Handles the failures other than a first run of 429s. A 429 that turns up in here waits by
    // the table alone.
    while (!isUsable(response)) {
        statistics("FAIL");
        if (m_hooks.ended())
            return std::nullopt;
        const int64_t wait = failedWait(jitter);
        logFailure(wait);
        if (!sleepSeconds(wait))
            return std::nullopt;
        raiseAttempt();
        statistics("NA");
        // Built anew: an installation in between changes the version in it.
        response = sendAttempt(m_hooks.url(), {});
    }
    return response;
}

std::optional<ApiResponse> VersionFetch::testPath(int jitter, const std::string& versionPath)
{
    KYV_LOG(LOG_INFO, "versionPath is set, reading version data from " + versionPath);
    statistics("NA");
    // Only this first attempt names the response file; the retries below go out without it.
    ApiResponse response = sendAttempt(m_hooks.url(), versionPath);
    const auto disabledNow = [this] {
        if (!m_hooks.disabled())
            return false;
        KYV_LOG(LOG_DEBUG, "getVersion: was disabled, continuing getResponse while doing nothing");
        return true;
    };
    // An overridden answer with a body ends the loop even if it reports no success, so the caller
    // may get one that isUsable refuses.
    while ((!response.isSuccess() && !response.isOverridden()) || response.getBody().empty()) {
        statistics("FAIL");
        if (m_hooks.ended())
            return std::nullopt;
        if (disabledNow())
            return response;
        const int64_t wait = failedWait(jitter);
        logFailure(wait);
        if (!sleepSeconds(wait))
            return std::nullopt;
        raiseAttempt();
        // Asked again because the updater may have been disabled during the wait; the last answer
        // is then returned without another request.
        if (disabledNow())
            return response;
        statistics("NA");
        response = sendAttempt(m_hooks.url(), {});
    }
    return response;
}

// Sends nothing itself: it waits and raises the index, and the caller's loop then starts a new
// check with a longer or equal wait ahead.
bool VersionFetch::retryAfterInvalid(int jitter, const ApiResponse& response)
{
    if (m_hooks.ended())
        return false;
    const int64_t wait = failedWait(jitter);
    KYV_LOG(LOG_WARN, "Server: Unknown json for version data, trying again in " + std::to_string(wait) + " seconds. Response:" + response.toString());
    if (!sleepSeconds(wait))
        return false;
    raiseAttempt();
    return true;
}

bool VersionFetch::waitAfterUnusable(int jitter)
{
    const int64_t wait = failedWait(jitter);
    logFailure(wait);
    if (!sleepSeconds(wait))
        return false;
    raiseAttempt();
    return true;
}

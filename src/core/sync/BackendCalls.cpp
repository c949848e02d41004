/*
 * Sends the direct requests of the back-end jobs: a GET goes to KYVAPIs::callAPI with the hooks
 * passed along, a POST to the retry loop in postWithRetry(). That loop resends until a reply is
 * final or the process exits, and tells the front end about waits if asked to. Calls share the
 * client and the hooks, while the attempt index, the wait and the jitter belong to a single call.
 */
#include "core/sync/BackendCalls.h"

#include "common/LogExcerpt.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/JobTiming.h"
#include "corelib/VTCurl.h"

#include <algorithm>

namespace {

int64_t tableSeconds(uint32_t attempt)
{
    // Whole seconds, rounded down: 2500 ms would give 2. attempt must stay below the table's eight
    // entries, since operator[] does not check it.
    return BackendCalls::kTimeoutTable[attempt] / 1000;
}

// Replies that carry key material or credentials are not logged.
bool replyIsSecret(ApiId id)
{
    return id == ConnectionCerts || id == Ovpn || id == WireGuard;
}

} // namespace

BackendCalls::BackendCalls(VTCurl& client, Hooks hooks) : m_client(client), m_hooks(std::move(hooks)) { }

ApiResponse BackendCalls::getApiResponse(const ApiRequest& request, bool repairNetwork, bool requireBody)
{
    // The client answers a readable canned reply itself (marked overridden,
    // which the runner takes as final).
    if (m_hooks.refreshDevSettings)
        m_hooks.refreshDevSettings();
    return KYVAPIs::callAPI(
        request, repairNetwork, requireBody, m_client, true, true, m_hooks.notify, [] { return isExiting(); },
        m_hooks.verifyDns, m_hooks.startupOrConnecting, m_hooks.connectingOrPaused,
        m_hooks.checkIPSecAdapter, m_hooks.removeBadRoutes, m_hooks.retryNow);
}

ApiResponse BackendCalls::postApiResponse(const ApiRequest& request, bool requireBody, bool retry)
{
    // What the caller gets if the process is exiting before anything is sent.
    ApiResponse reply = ApiResponse::noAnswer();
    if (m_hooks.refreshDevSettings)
        m_hooks.refreshDevSettings();
    KYV_LOG(LOG_INFO, request.getApiName() + " path is not set or file empty, reading data from url: " + request.getUrl());
    if (isExiting())
        return reply;
    reply = postWithRetry(request, requireBody, m_client, true, true, retry);
    if (replyIsSecret(request.getApiCall()))
        KYV_LOG(LOG_DEBUG, request.getApiName() + " response: :" + std::to_string(reply.getCode()));
    else
        KYV_LOG(LOG_DEBUG, request.getApiName() + " response: " + logExcerpt(reply.toString()));
    return reply;
}

// request is taken by value: each send writes its time-out into it, and the caller's own request
// stays unchanged.
ApiResponse BackendCalls::postWithRetry(ApiRequest request, bool requireBody, VTCurl& client, bool notifyFrontEnd,
                                        bool interruptible, bool retry)
{
    const std::string name = request.getApiName();
    const ApiId id = request.getApiCall();
    const int64_t jitter = JobTiming::jitter();
    uint32_t attempt = 0;
    auto send = [&] {
        request.setTimeoutMs(kTimeoutTable[attempt]);
        return client.postResponse(request);
    };
    auto waitRetry = [&](int64_t seconds) {
        KYVAPIs::waitForRetry(id, attempt, seconds, m_hooks.retryNow, interruptible, [] { return isExiting(); });
    };
    auto notify = [&](int code, int64_t value) {
        if (m_hooks.notify)
            m_hooks.notify(code, value, nullptr);
    };

    ApiResponse reply = send();
    // This looks at the status alone; whether a required body is there is judged in the loop.
    if (!retry && !reply.isSuccess())
        return reply;
    int64_t wait = tableSeconds(attempt) + jitter;

    for (;;) {
        // A canned reply or a success is final only if it brings the body the caller requires;
        // otherwise it goes on to the tests below.
        const bool bodyMissing = requireBody && reply.getBody().empty();
        if ((reply.isOverridden() || reply.isSuccess()) && !bodyMissing)
            return reply;
        if (reply.isUnauthorized()) {
            KYV_LOG(LOG_WARN, "unauthorized to post to " + name);
            return reply;
        }
        if (isExiting())
            return reply;
        // Waits once and returns instead of resending; on the direct path ApiJob then adds its
        // afterServerError() pause on top.
        if (reply.isServerError()) {
            KYV_LOG(LOG_WARN, name + " api failed and returned" + reply.toString() + " waiting " + std::to_string(wait) + " seconds then returning response.");
            waitRetry(wait);
            return reply;
        }
        if (notifyFrontEnd) {
            // Too many requests is left out because it has a notice of its own, code 23, sent
            // below if the resend is refused as well.
            if (attempt >= KYVAPIs::kNoticeThreshold && m_hooks.startupOrConnecting && m_hooks.startupOrConnecting() && !reply.isTooManyRequests())
                notify(13, wait);
            if (m_hooks.connectingOrPaused && m_hooks.connectingOrPaused()) {
                if (m_hooks.checkIPSecAdapter)
                    m_hooks.checkIPSecAdapter();
                if (m_hooks.removeBadRoutes)
                    m_hooks.removeBadRoutes();
            }
        }
        KYV_LOG(LOG_WARN, name + " api failed and returned" + reply.toString() + " trying again in " + std::to_string(wait) + " seconds. Timeout milliseconds:" + std::to_string(kTimeoutTable[attempt]));
        waitRetry(wait);
        wait = tableSeconds(attempt) + jitter;
        if (isExiting())
            return reply;
        reply = send();

        // Stays here while the answer is too many requests; any other reply goes back to the top
        // of the outer loop to be judged.
        while (reply.isTooManyRequests() && !isExiting()) {
            if (reply.getRetryAfter() > 0) {
                KYV_LOG(LOG_DEBUG, "Retry-After is " + std::to_string(reply.getRetryAfter()) + " notifying gui");
                // Retry-After is capped and added to the table wait, not put in its place: a wait
                // of 12 s and a Retry-After of 30 s make 42 s, provided the cap is not below 30.
                wait += std::min(reply.getRetryAfter(), KYVAPIs::kMaxRetryAfterSeconds);
            }
            if (notifyFrontEnd)
                notify(23, wait);
            KYV_LOG(LOG_INFO, "Trying " + name + " again in " + std::to_string(wait) + " seconds. Timeout milliseconds:" + std::to_string(kTimeoutTable[attempt]));
            waitRetry(wait);
            // Starts afresh from the table, so a Retry-After counts for one wait only; otherwise
            // the delays would pile up over repeated refusals.
            wait = tableSeconds(attempt) + jitter;
            if (isExiting())
                return reply;
            KYV_LOG(LOG_INFO, "Trying " + name + " again after Retry-After timeout");
            reply = send();
        }
    }
}

/*
 * Sends back-end requests through a retry loop and works out which host names to use. callAPI
 * sorts each reply into final, server error or retryable, and waits between tries in waitForRetry,
 * which also moves the attempt index that picks the next time-out and wait. Those waits end at the
 * deadline, at the exit or on a retry-now request. getServerNames makes one try through the same
 * loop and hands the JSON document to ServerNamesReader, which fills a ServerNames. The timing
 * override and the retry wake are process-wide, each behind its own mutex.
 */
#include "corelib/KYVAPIs.h"

#include "common/ExitWake.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "corelib/KYVConstants.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "corelib/VTUtil.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

std::mutex s_timingMutex;
KYVAPIs::RetryTiming s_timing;

KYVAPIs::RetryTiming currentTiming()
{
    std::lock_guard lock(s_timingMutex);
    // Copied so that the sleeping is done without the mutex; a sleeper called under it would block
    // setRetryTiming for the whole wait.
    KYVAPIs::RetryTiming timing = s_timing;
    if (!timing.sleep)
        timing.sleep = [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); };
    if (!timing.jitter)
        timing.jitter = &VTUtil::getRandomJitter;
    return timing;
}

bool sleeperInstalled()
{
    std::lock_guard lock(s_timingMutex);
    return static_cast<bool>(s_timing.sleep);
}

struct RetryNowWake {
    ExitWake wake;
    // A count, not a flag: waits running side by side each compare it with the value they saw, so
    // none has to clear it for the others.
    uint64_t raised = 0;
};

RetryNowWake& retryNowWake()
{
    // Never destroyed, so a wait still running at exit can use it.
    static RetryNowWake* wake = new RetryNowWake();
    return *wake;
}

// The seconds to wait after an attempt equal its time-out: index 2 gives 20000 / 1000 = 20. The
// index is not checked here; waitForRetry keeps it at kLastAttemptIndex or below.
int64_t tableSeconds(uint32_t attempt)
{
    return KYVAPIs::kTimeoutTable[attempt] / 1000;
}

// Decides whether callAPI returns the reply at once. An overridden, successful or unauthorized
// reply is final, except that retryOnEmptyBody sends one with an empty body round again.
bool isFinal(const ApiRequest& request, const ApiResponse& reply, bool retryOnEmptyBody)
{
    if (!request.canRetry())
        return true;
    if (reply.isOverridden() || reply.isSuccess() || reply.isUnauthorized())
        return !(retryOnEmptyBody && reply.getBody().empty());
    return false;
}

const char* const kNoServerName = "unable to get servername, using default";
const char* const kNoNamesMember = "unable to get servername from response, using default";

struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonDocument = std::unique_ptr<json_object, JsonDeleter>;

} // namespace

ServerNames::ServerNames()
    : m_servername(KYV_DEFAULT_API_HOST),
      m_websocket(KYV_DEFAULT_WEBSOCKET_HOST),
      m_auth(KYV_DEFAULT_AUTH_HOST),
      m_thrust(KYV_DEFAULT_PUBLIC_API_HOST),
      m_download(KYV_DEFAULT_DOWNLOAD_HOST),
      m_fleet(KYV_DEFAULT_API_HOST)
{
}

// Takes the host names out of a server-name document.
struct ServerNamesReader {
    // The first element of an array member, when it is a usable host name:
    // the names end up in URLs that carry the token and the signature.
    static std::optional<std::string> firstHost(json_object* document, const char* member)
    {
        // Only the first entry counts: when it is not valid, the later ones are not tried and the
        // member is treated as absent.
        const std::vector<std::string> list = KYVJSON::getStringList(document, member);
        if (list.empty())
            return std::nullopt;
        if (!VTCurl::isValidHostName(list.front(), true)) {
            KYV_LOG(LOG_ERROR, std::string("server-name document: ") + member + " is not a valid host name, ignoring it");
            return std::nullopt;
        }
        return list.front();
    }

    static ServerNames defaultsBecause(const char* message)
    {
        ServerNames names;
        names.m_message = message;
        return names;
    }

    static void read(json_object* document, ServerNames& names)
    {
        // Read first because it decides over the rest: without a usable "names" entry the other
        // members are not looked at and the defaults stay.
        const auto servername = firstHost(document, "names");
        if (!servername) {
            names.m_message = kNoNamesMember;
            return;
        }
        KYV_LOG(LOG_INFO, "setting servername to " + *servername);
        names.m_servername = *servername;
        names.m_usedDefaults = false;

        struct Member {
            const char* name;
            std::string ServerNames::*field;
            const char* present;
            const char* absent;
        };
        const Member members[] = {
            {"ws", &ServerNames::m_websocket, "setting websocket name to ",
             "unable to get websocket name from response, using default"},
            {"auth", &ServerNames::m_auth, "setting auth name to ", "unable to get auth name from response, using default"},
            {"thrust", &ServerNames::m_thrust, "setting thrust name to ",
             "unable to get thrust name from response, using default"},
            {"download", &ServerNames::m_download, "setting download name to ",
             "unable to get download name from response, using default"},
            {"fleet", &ServerNames::m_fleet, "setting fleet name to ",
             "unable to get fleet name from response, using default"},
        };
        for (const Member& member : members) {
            if (const auto host = firstHost(document, member.name)) {
                KYV_LOG(LOG_INFO, member.present + *host);
                names.*member.field = *host;
            } else {
                KYV_LOG(LOG_DEBUG, member.absent);
                // Fleet falls back to the API host just read, not to the built-in one. A document
                // holding nothing but "names" thus changes both the API and the fleet host, while
                // the other four keep their defaults.
                if (member.field == &ServerNames::m_fleet)
                    names.m_fleet = names.m_servername;
            }
        }
    }
};

namespace KYVAPIs {

// A wait that has already copied the timing keeps its old sleeper; a new jitter counts from the
// next draw in callAPI.
void setRetryTiming(RetryTiming timing)
{
    std::lock_guard lock(s_timingMutex);
    s_timing = std::move(timing);
}

RetryTiming retryTiming()
{
    return currentTiming();
}

bool waitForRetryNow(ApiId api, std::chrono::milliseconds length, const RetryNowCallback& retryNow,
                     const FlagCallback& exiting, std::chrono::milliseconds step)
{
    // Asking consumes the request, so a true answer has to end the wait. An empty callback counts
    // as no request.
    const auto requested = [&] { return retryNow && retryNow(api); };
    const auto ended = [&] { return exiting && exiting(); };
    if (requested())
        return true;
    if (sleeperInstalled()) {
        const RetryTiming timing = currentTiming();
        // 10 s in steps of 1 s sleeps ten times; a part step is slept whole, so 2500 ms takes
        // three.
        for (auto waited = std::chrono::milliseconds(0); waited < length && !ended(); waited += step) {
            timing.sleep(step);
            if (requested())
                return true;
        }
        return false;
    }
    // The exiting flag wakes this wait as well; a request for another API
    // wakes it too, and it waits on.
    RetryNowWake& wake = retryNowWake();
    // Fixed once, so that wakes meant for other APIs do not lengthen the wait.
    const auto deadline = ExitWake::deadlineAfter(length);
    for (;;) {
        uint64_t seen = 0;
        {
            std::unique_lock lock(wake.wake.mutex());
            seen = wake.raised;
            if (ended() || !wake.wake.waitUntil(lock, deadline, [&] { return wake.raised != seen; }))
                return false;
        }
        if (requested())
            return true;
    }
}

void retryNowRaised()
{
    RetryNowWake& wake = retryNowWake();
    {
        std::lock_guard lock(wake.wake.mutex());
        ++wake.raised;
    }
    wake.wake.notifyAll();
}

// A wait that is not interruptible passes no callback, so a pending request stays unconsumed. A
// wait cut short by the exit still moves the index on; callAPI asks exiting again afterwards.
void waitForRetry(ApiId api, uint32_t& attempt, int64_t seconds, RetryNowCallback retryNow, bool interruptible,
                  const FlagCallback& exiting)
{
    const bool retryRequested = interruptible
        ? waitForRetryNow(api, std::chrono::seconds(seconds), retryNow, exiting, std::chrono::milliseconds(1000))
        : waitForRetryNow(api, std::chrono::seconds(seconds), nullptr, exiting, std::chrono::milliseconds(1000));
    // Index 0 brings back the shortest time-out and wait. Otherwise 3 becomes 4, while 7 stays 7,
    // the last entry of kTimeoutTable.
    if (retryRequested)
        attempt = 0;
    else if (attempt < kLastAttemptIndex)
        ++attempt;
}

// exiting must be callable unless the request forbids retries. With recoverAndNotify the DNS and
// notice callbacks must be callable too, and with checkRoutes as well the three route callbacks;
// retryNow may be empty.
ApiResponse callAPI(ApiRequest request, bool checkRoutes, bool retryOnEmptyBody, VTCurl& client,
                    bool recoverAndNotify, bool interruptibleWaits, NotifyCallback notify, FlagCallback exiting,
                    ActionCallback verifyDns, FlagCallback noticeAllowed, FlagCallback routeCheckAllowed,
                    ActionCallback checkIPSecAdapter, ActionCallback removeBadRoutes, RetryNowCallback retryNow)
{
    const std::string name = request.getApiName();
    uint32_t attempt = 0;
    request.setTimeoutMs(kTimeoutTable[0]);
    ApiResponse reply = client.getResponse(request);
    // Drawn once and added to each wait of this call: with a jitter of 3, failing passes wait 13,
    // 13, 23, 23 and then 33 seconds.
    const int64_t jitter = currentTiming().jitter();
    int64_t wait = tableSeconds(0) + jitter;

    auto reportDnsError = [&] {
        KYV_LOG(LOG_ERROR, "API failed due to DNS error, verifying DNS settings are correct");
        verifyDns();
    };

    for (;;) {
        // isFinal is asked first, so a request without retry returns before any callback is
        // called.
        if (isFinal(request, reply, retryOnEmptyBody) || exiting())
            return reply;
        if (reply.isServerError()) {
            KYV_LOG(LOG_WARN, name + " api failed and returned" + reply.toString() + " waiting " + std::to_string(wait) + " seconds then returning response.");
            // No new request follows: the wait only delays the caller, who then gets the reply
            // received before it.
            waitForRetry(request.getApiCall(), attempt, wait, retryNow, interruptibleWaits, exiting);
            return reply;
        }
        if (recoverAndNotify) {
            if (reply.isDnsError())
                reportDnsError();
            // Index 4 is first reached on the fifth failed try, after waits of 10, 10, 20 and 20
            // seconds plus jitter. A retry-now sets the index back to 0 and so postpones the
            // notice.
            if (attempt >= kNoticeThreshold && noticeAllowed() && !reply.isTooManyRequests())
                notify(13, wait, nullptr);
            if (checkRoutes && routeCheckAllowed()) {
                checkIPSecAdapter();
                removeBadRoutes();
            }
        }
        KYV_LOG(LOG_WARN, name + " api failed and returned" + reply.toString() + " trying again in " + std::to_string(wait) + " seconds. Timeout milliseconds:" + std::to_string(request.getTimeoutMs()));
        waitForRetry(request.getApiCall(), attempt, wait, retryNow, interruptibleWaits, exiting);
        // Taken after waitForRetry has moved the index, so that this wait and the time-out below
        // belong to the same attempt.
        wait = tableSeconds(attempt) + jitter;
        if (exiting())
            return reply;
        request.setTimeoutMs(kTimeoutTable[attempt]);
        reply = client.getResponse(request);

        while (reply.isTooManyRequests()) {
            if (reply.getRetryAfter() >= 1) {
                KYV_LOG(LOG_DEBUG, "Retry-After is " + std::to_string(reply.getRetryAfter()) + " notifying gui");
                // Comes on top of the regular wait: 20 seconds with a jitter of 3 and a
                // Retry-After of 600 make 23 + 300 = 323. The wait is computed anew afterwards, so
                // these extras do not add up.
                wait += std::min(reply.getRetryAfter(), kMaxRetryAfterSeconds);
            }
            if (recoverAndNotify)
                notify(23, wait, nullptr);
            KYV_LOG(LOG_INFO, "Trying " + name + " again in " + std::to_string(wait) + " seconds. Timeout milliseconds:" + std::to_string(request.getTimeoutMs()));
            // Interruptible whatever interruptibleWaits says, so a retry-now can cut a long
            // Retry-After short.
            waitForRetry(request.getApiCall(), attempt, wait, retryNow, true, exiting);
            wait = tableSeconds(attempt) + jitter;
            if (exiting())
                return reply;
            request.setTimeoutMs(kTimeoutTable[attempt]);
            reply = client.getResponse(request);
            if (recoverAndNotify && reply.isDnsError())
                reportDnsError();
        }
    }
}

ApiResponse callAPIForward(ApiRequest request, VTCurl& client, bool recoverAndNotify, bool interruptibleWaits,
                           NotifyCallback notify, FlagCallback exiting, ActionCallback verifyDns,
                           FlagCallback noticeAllowed, FlagCallback routeCheckAllowed,
                           ActionCallback checkIPSecAdapter, ActionCallback removeBadRoutes,
                           RetryNowCallback retryNow)
{
    // With checkRoutes false the three route callbacks are not called.
    return callAPI(std::move(request), false, false, client, recoverAndNotify, interruptibleWaits, std::move(notify),
                   std::move(exiting), std::move(verifyDns), std::move(noticeAllowed), std::move(routeCheckAllowed),
                   std::move(checkIPSecAdapter), std::move(removeBadRoutes), std::move(retryNow));
}

ServerNames getServerNames(VTCurl& client, const std::string& responsePath, NotifyCallback notify,
                           FlagCallback exiting, ActionCallback verifyDns, FlagCallback noticeAllowed,
                           FlagCallback routeCheckAllowed, ActionCallback checkIPSecAdapter,
                           ActionCallback removeBadRoutes, RetryNowCallback retryNow)
{
    KYV_LOG(LOG_DEBUG, "get: >>>> Fetching API servername");
    JsonDocument document;
    if (VTSettings::isKyvAgentV2Enabled()) {
        KYVLogger::logDdosEvent("servername", "call kyvagentv2", "NA");
        const std::string udid = VTSettings::getSetting("UDID");
        const int port = std::atoi(VTSettings::getSetting32("sharedPort").c_str());
        uint32_t status = 0;
        const std::string text = client.getKyvAgentV2Response(udid, port, "serverNames", "", false, status);
        if (status < 200 || status > 299) {
            KYV_LOG(LOG_ERROR, "get: kyvagentv2 bad return code: " + std::to_string(status));
            KYV_LOG(LOG_ERROR, "get: kyvagentv2 bad return resp: " + text);
            KYVLogger::logDdosEvent("servername", "call kyvagentv2", "FAIL");
        } else if (JsonDocument parsed{json_tokener_parse(text.c_str())}) {
            KYVLogger::logDdosEvent("servername", "call kyvagentv2", "SUCCESS");
            KYV_LOG(LOG_DEBUG, "get: kyvagentV2 returned: " + text);
            document = std::move(parsed);
        } else {
            KYV_LOG(LOG_ERROR, "get: kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent("servername", "call kyvagentv2", "FAIL");
        }
    }

    ApiRequest request(KYVConstants::kServerNameUrl, ServerName);
    // Without retry callAPI returns the first reply, so the callbacks passed on are not called.
    // The call is made even when the bridge has delivered a document, and its reply is then
    // ignored.
    request.setNoRetry().setResponseFile(responsePath);
    ApiResponse reply = callAPIForward(request, client, false, false, std::move(notify), std::move(exiting),
                                       std::move(verifyDns), std::move(noticeAllowed), std::move(routeCheckAllowed),
                                       std::move(checkIPSecAdapter), std::move(removeBadRoutes), std::move(retryNow));

    if (!document) {
        if (!reply.isSuccess()) {
            return ServerNamesReader::defaultsBecause(kNoServerName);
        }
        reply.cleanBody();
        KYV_LOG(LOG_DEBUG, "<<<< Cleaned server name response: " + reply.toString());
        document.reset(reply.getJson());
        if (!document) {
            return ServerNamesReader::defaultsBecause(kNoServerName);
        }
    }
    ServerNames names;
    ServerNamesReader::read(document.get(), names);
    return names;
}

} // namespace KYVAPIs

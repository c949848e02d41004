/*
 * Fetches the home document whenever the Home trigger is raised and hands it to HomePolicy. run()
 * repeats runOnce(), which waits for the trigger, checks the preconditions and then takes either
 * agentPath() or directPath(); a parsed reply ends up in applyReply() on both. The trigger carries
 * the result of a pass: lowered, the request is finished; left raised, the next pass fetches
 * again, after waitToRetry() in the case of a bad reply. VTServer::getHome() binds the job and the
 * policy to the server's members and runs the loop.
 */
#include "core/sync/HomeJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/protection/ServerEdition.h"
#include "core/server/KYVDatabase.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/ReauthTimer.h"
#include "core/sync/HomePolicy.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "version/ProductVersion.h"

#include <json-c/json.h>

#include <memory>

namespace {

constexpr const char* kCategory = "home";
constexpr int kLongestWait = 640;

struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// The result can equal text.size(), so callers test it before they index with it.
size_t skipSpace(const std::string& text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at;
}

} // namespace

HomeJob::HomeJob(JobEnvironment environment, std::atomic<bool>& delayNextHome, HomePolicy& policy, Hooks hooks)
    : m_env(std::move(environment)), m_delayNextHome(delayNextHome), m_policy(policy), m_hooks(std::move(hooks))
{
}

// Leaves the key and its quotes in place and empties the value only: {"uninstallKey" : "ab"}
// becomes {"uninstallKey" : ""}.
std::string HomeJob::withoutUninstallKey(const std::string& text)
{
    // Textual, so that a reply that is not JSON is covered too.
    static const std::string kKey = "\"uninstallKey\"";
    std::string result = text;
    // The erase below removes text behind the match only, so the position stays valid and
    // searching on from one character later is enough.
    for (size_t at = result.find(kKey); at != std::string::npos; at = result.find(kKey, at + 1)) {
        size_t colon = skipSpace(result, at + kKey.size());
        // A key without a colon, or with a value that is not a string, such as null, is left as it
        // stands.
        if (colon >= result.size() || result[colon] != ':')
            continue;
        const size_t open = skipSpace(result, colon + 1);
        if (open >= result.size() || result[open] != '"')
            continue;
        size_t close = open + 1;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. In a text cut off inside the value this can step one past the end, which is why
        // the erase limits it to the size.
        while (close < result.size() && result[close] != '"')
            close += result[close] == '\\' ? 2 : 1;
        result.erase(open + 1, std::min(close, result.size()) - open - 1);
    }
    return result;
}

// The final set(0) lowers the trigger for the exits that leave it raised.
void HomeJob::run()
{
    while (runOnce()) {
    }
    m_env.trigger(Home).set(0);
}

bool HomeJob::preconditionsHold()
{
    if (!m_env.udid().empty() && m_env.initialized() && !isExiting())
        return true;
    // The old count is tested, so the 1st, 21st and 41st failures are logged, not each one.
    if (m_preconditionFailures++ % 20 == 0)
        KYV_LOG(LOG_DEBUG, "getHome: precondition failure");
    return false;
}

void HomeJob::waitToRetry()
{
    JobTiming::sleep(std::chrono::milliseconds(m_retryWait * 100));
    // Tested before doubling: 10, 20, 40 and so on to 320 and 640, where it stays. The start value
    // has to reach the limit by doubling; a start of 15 would go from 480 to 960 and pass it.
    if (m_retryWait < kLongestWait)
        m_retryWait *= 2;
}

bool HomeJob::runOnce()
{
    Conditional& trigger = m_env.trigger(Home);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    // The trigger is not lowered here, so the request survives and is tried again after the rest.
    if (!preconditionsHold()) {
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, 20);
        return !isExiting();
    }
    // The exchange clears the flag, so one request for a delay holds back one fetch. The delay is
    // 50 steps of 100 ms, 5 s in all, cut up so that an exit is noticed within about one step.
    if (m_delayNextHome.exchange(false)) {
        for (int step = 0; step < 50; ++step) {
            JobTiming::sleep(std::chrono::milliseconds(100));
            if (isExiting()) {
                trigger.set(0);
                return false;
            }
        }
    }
    KYV_LOG(LOG_DEBUG, std::string("getHome: kyvcore version ") + kyv::productVersion());
    KYV_LOG(LOG_DEBUG, "getHome: >>>> Fetching API home");
    const std::string params = m_hooks.interfaceParams();
    const std::string udid = m_env.udid();
    // Runs before the path is chosen, on each fetch, so agentPath() calls the bridge with what was
    // just read.
    m_hooks.initAgent(udid);
    if (VTSettings::isKyvAgentV2Enabled()) {
        agentPath(trigger, udid, params);
        return !isExiting();
    }
    return directPath(trigger, params) && !isExiting();
}

// Fetches through the agent's bridge. Unlike directPath() it does not retry a failed call or
// invalid JSON: the trigger is lowered and the next request starts afresh. Only a parsed document
// without assets is fetched again, through applyReply().
void HomeJob::agentPath(Conditional& trigger, const std::string& udid, const std::string& params)
{
    if (params.empty())
        KYV_LOG(LOG_ERROR, "getHome: kyvagentV2 could not get params");
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    // Starts as 0, which is outside the success range, so a call that sets no status is handled as
    // a failure.
    uint32_t status = 0;
    std::string reply = m_env.client->getKyvAgentV2Response(udid, port, "home", params, m_env.takeRefreshCache(Home), status);
    if (status >= 200 && status <= 299) {
        replaceSmartQuotes(reply);
        // Stored before parsing, so the kept text can be one that turns out not to be JSON.
        m_hooks.storeResponse(reply);
        Document document(json_tokener_parse(reply.c_str()));
        if (!document) {
            KYV_LOG(LOG_ERROR, "getHome: kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
            trigger.set(0);
            return;
        }
        // Only a reply that parses counts as proof of an active device on this path.
        m_env.verification->verifyActive();
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
        KYV_LOG(LOG_DEBUG, "getHome: kyvagentV2 returned: " + logExcerpt(withoutUninstallKey(reply)));
        applyReply(trigger, document.get());
        return;
    }
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
    // 401 alone changes the verification state; other codes say nothing about the device and are
    // just logged.
    if (status == 401) {
        m_env.verification->verifyNotActive();
    } else {
        KYV_LOG(LOG_ERROR, "getHome: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "getHome: kyvagentv2 bad return resp: " + logExcerpt(withoutUninstallKey(reply)));
    }
    trigger.set(0);
}

// Fetches straight from the back end. The result is false only when an exit was noticed; failures
// return true, and the trigger tells the next pass whether to fetch again.
bool HomeJob::directPath(Conditional& trigger, const std::string& params)
{
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request("https://%s/v2/agent/home", Home);
    if (!params.empty()) {
        KYV_LOG(LOG_DEBUG, "getHome: Interface params: " + params);
        request.setParams(params);
    } else {
        KYV_LOG(LOG_ERROR, "getHome: Unable to get interface parameters");
    }
    if (m_hooks.cannedReply)
        request.setResponseFile(m_hooks.cannedReply());
    if (m_hooks.cannedCode)
        request.setResponseCodeFile(m_hooks.cannedCode());
    ApiResponse reply = m_env.backend->getApiResponse(request, true, true);

    // Tested ahead of the general failure branch, because it lowers the trigger without asking
    // canRetry() and leaves what follows to afterServerError().
    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, "getHome: jhome api gave api failure content, ignoring");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        trigger.set(0);
        m_env.afterServerError();
        return true;
    }
    if (reply.isUnauthorized()) {
        m_env.verification->verifyNotActive();
        trigger.set(0);
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        return true;
    }
    if (!reply.isSuccess()) {
        // Only a good reply shows that the back end still accepts the device.
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        // Without a retry the trigger goes down and the request ends. With one it stays raised,
        // and the next pass builds a new ApiRequest after the wait.
        if (!request.canRetry()) {
            KYV_LOG(LOG_DEBUG, "getHome: home response returned " + withoutUninstallKey(reply.toString()) + " not trying again yet.");
            trigger.set(0);
            return true;
        }
        KYV_LOG(LOG_DEBUG,
                "getHome: home response returned " + withoutUninstallKey(reply.toString()) + "trying again...");
        if (isExiting()) {
            trigger.set(0);
            return false;
        }
        waitToRetry();
        return true;
    }
    // The status alone is enough here, so a successful reply with an unreadable body still marks
    // the device active.
    m_env.verification->verifyActive();
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    // Has to come before the body is logged, stored and parsed, so that all three use the same
    // text.
    reply.cleanBody();
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    KYV_LOG(LOG_DEBUG, "<<<< Cleaned home response: " + logExcerpt(withoutUninstallKey(reply.toString())));
    const std::string body = reply.getBody();
    m_hooks.storeResponse(body);
    Document document(json_tokener_parse(body.c_str()));
    if (document) {
        applyReply(trigger, document.get());
    } else if (request.canRetry()) {
        // The wait is read before waitToRetry() doubles it: 10 units are logged as 1 second, which
        // is the sleep that follows.
        KYV_LOG(LOG_WARN,
                "getHome: Invalid json from home api, trying again in " + std::to_string(m_retryWait / 10) + " seconds");
        waitToRetry();
    } else {
        KYV_LOG(LOG_DEBUG, "getHome: Invalid json from home api not trying again yet.");
        trigger.set(0);
    }
    return true;
}

// Turns the policy's outcome into the state of the trigger, for both paths. Apart from NoAssets,
// every outcome ends the request.
void HomeJob::applyReply(Conditional& trigger, json_object* document)
{
    switch (m_policy.apply(document)) {
    case HomePolicy::Outcome::NoAssets:
        KYV_LOG(LOG_WARN, "assets is null, missing, or malformed falling back on old API");
        KYV_LOG(LOG_WARN, "Invalid json from home api, trying again");
        // Returns with the trigger still raised, so the document is fetched again after the wait.
        // Repeated replies without assets therefore come at growing intervals.
        waitToRetry();
        return;
    case HomePolicy::Outcome::Applied:
        // Only a fully applied document brings the wait back to 1 s; the other outcomes leave it
        // as long as it has grown.
        m_retryWait = 10;
        break;
    case HomePolicy::Outcome::AgentInactive:
    case HomePolicy::Outcome::Exiting:
        break;
    }
    trigger.set(0);
}

// Builds the policy and the job on this thread's stack and blocks in run() until the job ends.
void VTServer::getHome()
{
    // Filled by position, so the order has to match the declaration of Members; two neighbours of
    // the same type could be swapped without a compile error.
    HomePolicy::Members members{m_ssoEnabled,
                                m_vpnModes,
                                m_dnsSuffix,
                                m_addKyvIpToAdDns,
                                m_dnsIP,
                                m_dnsBackupIP,
                                m_vpnIp,
                                m_fileScan,
                                m_eventLog,
                                m_disableUI,
                                m_isDnsServer,
                                m_zeroTrust,
                                m_disableIPv6,
                                m_icmpHealthCheck,
                                m_icmpHealthCheckTimeoutSeconds,
                                m_icmpHealthCheckFailCount,
                                m_icmpPerformanceCheck,
                                m_showQuality,
                                m_httpHealthCheck,
                                m_httpHealthCheckTimeOutSeconds,
                                m_httpHealthCheckFailCount,
                                m_httpHealthChecksMutex,
                                m_httpHealthChecks,
                                m_pauseConnection,
                                m_saseEnabled,
                                m_servicesFromHome,
                                m_stateChanged,
                                m_logLevelFromGui,
                                m_developerMode,
                                m_lztEnforcing,
                                m_phaseMachine};
    HomePolicy::Hooks policyHooks;
    policyHooks.notify = [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); };
    policyHooks.sendHomeData = [this] { sendHomeData(); };
    policyHooks.storeSetting = [this](const std::string& name, const std::string& value) {
        // Without a settings database the value is dropped and the rest of the document is still
        // applied.
        if (m_settingsDb)
            m_settingsDb->setSetting(name, value);
    };
    policyHooks.connection = [this] { return m_vpnConn.get(); };
    policyHooks.setUseLocalDNS = [this](bool on) { setUseLocalDNS(on); };
    policyHooks.requestConnectionRefresh = [this] { requestConnectionRefresh(); };
    policyHooks.reconnect = [this] { reconnectVPN(); };
    policyHooks.clearPauseUntil = [this] { m_pauseUntil = 0; };
    policyHooks.disconnect = [this] { disconnectFromVPN(); };
    policyHooks.stopWatchingNetworkEvents = [this] { stopWatchingNetworkEvents(); };
    policyHooks.shouldBePaused = [this] { return shouldBePaused(); };
    policyHooks.queueIpv6 = [this](bool disable) { queueIpv6Request(disable); };
    policyHooks.setRemoveAdDnsTrigger = [this](uint8_t state) { m_removeAdDnsTrigger.set(state); };
    policyHooks.dnsServiceRunning = [] { return isDnsServiceRunning(); };
    policyHooks.addDnsARecord = [this] { addDnsARecord(); };
    policyHooks.removeDnsARecord = [this] { removeDnsARecord(); };
    policyHooks.trigger = [this](ApiId id) -> Conditional& { return trigger(id); };
    policyHooks.now = [] { return ReauthClock::seconds(); };
    HomePolicy policy(members, *m_reauthTimer, *m_verification, *m_curl, std::move(policyHooks));

    HomeJob::Hooks hooks;
    hooks.interfaceParams = [this] { return getInterfaceParams(true); };
    hooks.initAgent = [this](const std::string& udid) { initKyvAgentV2(udid); };
    // Called from the job's thread while others may read the text, hence the lock.
    hooks.storeResponse = [this](const std::string& text) {
        std::lock_guard lock(m_documentsMutex);
        m_homeResponse = text;
    };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().homePath; };
    hooks.cannedCode = [this] { return m_devOverrides.cannedPaths().homeCodePath; };
    // The job refers to the policy, and the hooks capture this. Both have to live until run()
    // returns, which the blocking call ensures for the policy.
    HomeJob(jobEnvironment(), m_delayNextHome, policy, std::move(hooks)).run();
}

/*
 * Fetches the signed-in user's identity whenever the Identity trigger is raised, either through
 * the local agent or from the back end directly, and copies the reply into server members that
 * other threads read. Both paths end in the same step, which stores the flags, sets the sign-in
 * level and the re-authentication timer, reports the status and then lowers the trigger. A
 * separate log-out loop ends a strong login and raises the Identity trigger, so the new level
 * comes back through the normal fetch. The two loops run on separate job objects and share the
 * server's members and one timer.
 */
#include "core/sync/IdentityJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/ReauthTimer.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <ctime>
#include <memory>

namespace {

constexpr const char* kCategory = "identity";

// Returns a pointer borrowed from the object, valid while the document lives. An absent key, a
// wrong type and an explicit JSON null all give null, so callers need one test before falling back
// to a default.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// Drops one json-c reference when a Document leaves scope, which covers every early return in the
// paths below.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

} // namespace

IdentityJob::IdentityJob(JobEnvironment environment, Members members, ReauthTimer& timer, Hooks hooks)
    : m_env(std::move(environment)), m_members(members), m_timer(timer), m_hooks(std::move(hooks))
{
}

// On failure the output is left untouched. The end pointer must reach the terminator, because
// strptime stops after the pattern and would otherwise accept trailing text.
bool IdentityJob::parseUtc(const std::string& text, int64_t& seconds)
{
    // Zeroed first, since strptime fills in just the fields its pattern names.
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%TZ", &parts);
    if (!end || *end != '\0')
        return false;
    // The text is UTC: timegm, not the local-time conversion.
    seconds = static_cast<int64_t>(timegm(&parts));
    return true;
}

void IdentityJob::run()
{
    while (runOnce()) {
    }
    KYV_LOG(LOG_DEBUG, "getIdentity exited");
}

// Needs a device id, an initialized server, a verification that has not failed and a process that
// is not exiting. When one is lacking it rests before returning, so a trigger that is still raised
// does not make the loop spin.
bool IdentityJob::preconditionsHold()
{
    const bool failed = m_env.verification->isFailed();
    if (!m_env.udid().empty() && m_env.initialized() && !failed && !isExiting())
        return true;
    // An unverified device waits for the next trigger; anything else keeps
    // it raised, so the job runs once the preconditions hold.
    if (failed)
        m_env.trigger(Identity).set(0);
    JobTiming::restUntilPreconditionsChange(JobTiming::kLongestRest);
    return false;
}

bool IdentityJob::runOnce()
{
    if (isExiting())
        return false;
    Conditional& trigger = m_env.trigger(Identity);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    // A failed precondition is not the end of the job: the loop goes on unless the process is
    // exiting.
    if (!preconditionsHold())
        return !isExiting();
    KYV_LOG(LOG_DEBUG, "getIdentity: >>>> Fetching API identity");
    if (VTSettings::isKyvAgentV2Enabled())
        agentPath(trigger);
    else
        directPath(trigger);
    return !isExiting();
}

void IdentityJob::agentPath(Conditional& trigger)
{
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    // Starts outside the 200 to 299 range, so a call that leaves it unset is handled as a failure.
    uint32_t status = 0;
    const std::string reply = m_env.client->getKyvAgentV2Response(m_env.udid(), port, "identity", "", m_env.takeRefreshCache(Identity), status);
    if (status >= 200 && status <= 299) {
        Document document(json_tokener_parse(reply.c_str()));
        // Verification is confirmed after this test, so a success status with an unreadable body
        // leaves the verification state as it was. The direct path confirms it before parsing.
        if (!document) {
            KYV_LOG(LOG_ERROR, "getIdentity: kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
            trigger.set(0);
            return;
        }
        m_env.verification->verifyActive();
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
        KYV_LOG(LOG_DEBUG, "getIdentity: kyvagentV2 returned: " + logExcerpt(reply));
        apply(document.get(), trigger);
        return;
    }
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
    // Only a 401 counts against the device's verification. Other bad codes are logged, and either
    // way the trigger is lowered, so the next attempt waits until something raises it again.
    if (status == 401) {
        m_env.verification->verifyNotActive();
    } else {
        KYV_LOG(LOG_ERROR, "getIdentity: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "getIdentity: kyvagentv2 bad return resp: " + logExcerpt(reply));
    }
    trigger.set(0);
}

void IdentityJob::directPath(Conditional& trigger)
{
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request("https://%s/v1/agent/identity", Identity);
    if (m_hooks.cannedReply)
        request.setResponseFile(m_hooks.cannedReply());
    const ApiResponse reply = m_env.backend->getApiResponse(request, true, true);
    // Server errors are sorted out first and leave the verification state alone; an outage says
    // nothing about whether this device is still accepted.
    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, "Identity api gave api failure content response, Ignoring");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        trigger.set(0);
        m_env.afterServerError();
        return;
    }
    if (reply.isUnauthorized()) {
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        m_env.verification->verifyNotActive();
        trigger.set(0);
        return;
    }
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    m_env.verification->verifyActive();
    // Leaves before any member is changed when shutdown began during the request.
    if (isExiting())
        return;
    KYV_LOG(LOG_DEBUG, "<<<< Got identity response: " + logExcerpt(reply.toString()));
    // The Document releases this reference when the function returns, so the tree must not be used
    // after apply.
    Document document(reply.getJson());
    if (!document) {
        // The trigger stays raised: the next pass asks again.
        JobTiming::sleep(std::chrono::milliseconds(m_retryWait * 100));
        // The wait doubles from 10 units to the cap of 640: 1 s, 2 s, 4 s and so on up to 64 s. It
        // is a member, so it carries over from pass to pass until a reply parses.
        m_retryWait = std::min(m_retryWait * 2, 640);
        return;
    }
    m_retryWait = 10;
    apply(document.get(), trigger);
}

// Each field falls back on its own, so one bad value does not discard the rest of the reply. The
// status goes out after all members are set, and the trigger is lowered last.
void IdentityJob::apply(json_object* document, Conditional& trigger)
{
    if (json_object* value = member(document, "has_identity_provider", json_type_boolean)) {
        m_members.hasIdentityProvider = json_object_get_boolean(value) != 0;
        KYV_LOG(LOG_INFO, std::string("Setting identity enabled ") + (m_members.hasIdentityProvider ? "1" : "0"));
    } else {
        KYV_LOG(LOG_WARN, "has_identity_provider is null, missing, or not a boolean, defaulting to false");
        m_members.hasIdentityProvider = false;
    }
    if (json_object* value = member(document, "vpn_logout", json_type_boolean)) {
        m_members.vpnLogout = json_object_get_boolean(value) != 0;
        KYV_LOG(LOG_INFO, std::string("Setting vpn logout ") + (m_members.vpnLogout ? "1" : "0"));
    } else {
        KYV_LOG(LOG_WARN, "vpn_logout is null, missing, or not a boolean, defaulting to true");
        // The default here is true, unlike the identity provider flag, which falls back to false.
        m_members.vpnLogout = true;
    }
    // Runs ahead of the pause check, so the level and the timer are updated even when the traffic
    // policy is ignored.
    applyLevel(document);
    if (m_hooks.pausedUntilRestart()) {
        KYV_LOG(LOG_INFO, "Not parsing traffic_policy_id, since we are paused until reboot");
    } else if (json_object* value = member(document, "traffic_policy_id", json_type_int)) {
        const int64_t policy = json_object_get_int64(value);
        // Policies 2 and 4 start paused; any other number, such as 1, does not.
        m_members.startPaused = policy == 2 || policy == 4;
        m_members.startPausedKnown = true;
        KYV_LOG(LOG_INFO, std::string("Setting startPaused to ") + (m_members.startPaused ? "1" : "0"));
    } else {
        KYV_LOG(LOG_WARN, "traffic_policy_id is null, missing, or not an int, using default of 1 (full_proxy_always_on)");
        // The known flag is not touched here, so this default is not marked as a value the server
        // gave.
        m_members.startPaused = false;
    }
    m_hooks.sendIdentityStatus();
    trigger.updateTime();
    trigger.set(0);
}

// The email and expiry are read only when the reply has a level; without one they keep their
// earlier values while the level itself drops to 0.
void IdentityJob::applyLevel(json_object* document)
{
    json_object* levelValue = member(document, "auth_level", json_type_int);
    int32_t level = 0;
    if (!levelValue) {
        KYV_LOG(LOG_WARN, "auth_level is null, missing, or not an int, using 0");
    } else {
        level = static_cast<int32_t>(json_object_get_int64(levelValue));
        if (json_object* email = member(document, "email", json_type_string)) {
            std::lock_guard lock(m_members.emailMutex);
            m_members.email = json_object_get_string(email);
        }
        if (json_object* expires = member(document, "expires", json_type_string)) {
            const std::string text = json_object_get_string(expires);
            int64_t seconds = 0;
            if (text.empty()) {
                KYV_LOG(LOG_DEBUG, "SSO: Expiry is not set, using 5s from now.");
            } else if (!parseUtc(text, seconds)) {
                KYV_LOG(LOG_WARN, "SSO: Expiry " + text + " is not a UTC time, treating it as not set");
                // Zero stands for "not set" in the stored expiry, so an unreadable time replaces
                // an older valid one.
                seconds = 0;
            } else {
                KYV_LOG(LOG_DEBUG, "SSO: Expiry is " + text);
            }
            m_members.ssoExpiry = seconds;
        }
        if (m_members.ssoEnabled && level > 0) {
            // Read back from the member, so a reply without "expires" still uses the expiry stored
            // earlier.
            const int64_t expiry = m_members.ssoExpiry;
            // Asks 300 seconds ahead of the expiry, or 5 seconds from now when none is set. An
            // expiry of 10000 gives 9700.
            const int64_t at = expiry != 0 ? expiry - 300 : m_hooks.now() + 5;
            // With that expiry, a timer that already fired for 9700 stays as it is when the same
            // reply comes again; an expiry of 13600 gives 13300 and arms it anew.
            int64_t dueAt = 0;
            // One MFA request per expiry: a fired timer is re-armed only for a later time.
            if (!(m_timer.isDue(&dueAt) && dueAt >= at)) {
                m_timer.stop();
                KYV_LOG(LOG_DEBUG, "SSO: Starting reauth timer from identity.");
                m_timer.start(at);
            }
        }
    }
    // A missing level is a change like any other: the LAN zero trust data
    // depends on it, and a weak login keeps no re-authentication timer.
    const int32_t old = m_members.authLevel.exchange(level);
    if (old != level) {
        m_env.raiseRefreshCache(LanZeroTrust);
        m_env.trigger(LanZeroTrust).set(1);
        if (level < 2)
            m_timer.stop();
    }
    KYV_LOG(LOG_INFO, "Setting auth level to " + std::to_string(level));
}

// Unlike the identity job, a failed precondition lowers the trigger here, so the log-out request
// is dropped and not kept for later.
bool IdentityJob::runLogoutOnce()
{
    Conditional& trigger = m_env.trigger(Logout);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    if (m_env.udid().empty() || !m_env.initialized() || m_env.verification->isFailed()) {
        // Logs the 1st, 21st, 41st failure and so on, to keep a long wait from filling the log.
        if (m_logoutPreconditionFailures++ % 20 == 0)
            KYV_LOG(LOG_DEBUG, "runLogout: precondition failure");
        trigger.set(0);
        JobTiming::restAfterPreconditionFailure(m_logoutPreconditionFailures, 20);
        return !isExiting();
    }
    // Below level 2 there is no strong login to end, so the call is skipped, but the identity is
    // still fetched again below.
    if (m_members.authLevel < 2) {
        KYV_LOG(LOG_DEBUG, "runLogout: triggered but not at auth level 2 or higher so ignoring it.");
    } else {
        KYV_LOG(LOG_DEBUG, "runLogout: Fetching logout api");
        const ApiResponse reply = m_env.backend->getApiResponse(ApiRequest("https://%s/v1/login/logout", Logout), false, false);
        KYV_LOG(LOG_DEBUG, "runLogout: Got logout response: " + logExcerpt(reply.toString()));
    }
    trigger.updateTime();
    trigger.set(0);
    // The level is not changed here; the identity job learns it from the server. The refresh flag
    // is raised before the trigger so that the woken job finds it already set.
    m_env.raiseRefreshCache(Identity);
    m_env.trigger(Identity).set(1);
    return !isExiting();
}

void IdentityJob::runLogout()
{
    while (runLogoutOnce()) {
    }
}

// Blocks until the process is exiting. The temporary job holds references to this server's members
// and hooks that capture the server, so the server must outlive the call.
void VTServer::getIdentity()
{
    IdentityJob::Members members{m_hasIdentityProvider, m_vpnLogout, m_authLevel, m_identityMutex, m_identityEmail,
                                 m_ssoExpiry, m_startPaused, m_startPausedKnown, m_ssoEnabled};
    IdentityJob::Hooks hooks;
    hooks.pausedUntilRestart = [this] { return m_pauseUntilRestart.load(); };
    hooks.sendIdentityStatus = [this] { sendIdentityStatus(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().identityPath; };
    hooks.now = [] { return ReauthClock::seconds(); };
    IdentityJob(jobEnvironment(), members, *m_reauthTimer, std::move(hooks)).run();
}

void VTServer::runLogout()
{
    IdentityJob::Members members{m_hasIdentityProvider, m_vpnLogout, m_authLevel, m_identityMutex, m_identityEmail,
                                 m_ssoExpiry, m_startPaused, m_startPausedKnown, m_ssoEnabled};
    // The hooks can be empty because the log-out pass calls none of them; calling an empty
    // std::function would throw.
    IdentityJob(jobEnvironment(), members, *m_reauthTimer, {}).runLogout();
}

void VTServer::startReauthTimer(int64_t expiry)
{
    m_reauthTimer->start(expiry);
}

void VTServer::stopReauthTimer()
{
    m_reauthTimer->stop();
}

bool VTServer::isReauthTimerDue()
{
    return m_reauthTimer->isDue();
}

bool VTServer::isReauthTimerRunning()
{
    return m_reauthTimer->isRunning();
}

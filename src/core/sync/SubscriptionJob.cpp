/*
 * Fetches the subscription document, keeps it in memory and in the settings database, and switches
 * the VPN and LZT to match. runOnce asks either the agent or the back end; both paths check that
 * the reply parses, store it through a hook and end in apply, which reads the feature flags. The
 * job changes the server's own state through Members and Hooks. Clearing the trigger finishes a
 * request, while leaving it set makes the next pass ask again, which is how directPath retries
 * after a backoff.
 */
#include "core/sync/SubscriptionJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/KYVPhaseMachine.h"
#include "core/server/KYVDatabase.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"

#include <json-c/json.h>

#include <filesystem>
#include <memory>

namespace {

constexpr const char* kCategory = "subscription";

struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// Null stands for both a missing member and one of the wrong type, so "sase":"true", a string, is
// treated as missing. The pointer is borrowed and dies with the document.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

void deleteOvpnProfile()
{
    // A profile that is not there is as good as deleted.
    std::error_code ec;
    std::filesystem::remove(kyv::platform::WinPath::toHost(SubscriptionJob::kOvpnProfile), ec);
}

} // namespace

SubscriptionJob::SubscriptionJob(JobEnvironment environment, Members members, Hooks hooks)
    : m_env(std::move(environment)), m_members(members), m_hooks(std::move(hooks))
{
}

void SubscriptionJob::run()
{
    while (runOnce()) {
    }
    m_env.trigger(Subscription).set(0);
}

bool SubscriptionJob::runOnce()
{
    Conditional& trigger = m_env.trigger(Subscription);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    if (m_env.udid().empty() || !m_env.initialized()) {
        // The count is tested before it grows, so from zero the 1st, 21st and 41st failures are
        // logged. The trigger stays set, and the request is still pending once the device has a
        // UDID and is initialized.
        if (m_preconditionFailures++ % 20 == 0)
            KYV_LOG(LOG_DEBUG, "getSubscription: precondition failure");
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, 20);
        return !isExiting();
    }
    KYV_LOG(LOG_DEBUG, "getSubscription: >>>> Fetching API subscription");
    // Read on every fetch, so a changed setting applies from the next one without a restart.
    if (VTSettings::isKyvAgentV2Enabled()) {
        agentPath(trigger);
        return !isExiting();
    }
    return directPath(trigger) && !isExiting();
}

void SubscriptionJob::agentPath(Conditional& trigger)
{
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    // Zero falls through to the error branch below, so a call that leaves the status unset counts
    // as failed.
    uint32_t status = 0;
    std::string reply = m_env.client->getKyvAgentV2Response(m_env.udid(), port, "subscription", "",
                                                            m_env.takeRefreshCache(Subscription), status);
    if (status >= 200 && status <= 299) {
        // Changed in place before the parse, so the text that is stored and applied is the one
        // that was checked.
        replaceSmartQuotes(reply);
        Document parsed(json_tokener_parse(reply.c_str()));
        if (!parsed) {
            KYV_LOG(LOG_ERROR, "getSubscription: kyvagentV2 returned null or invalid json");
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
            trigger.set(0);
            return;
        }
        m_hooks.storeDocument(reply);
        m_env.verification->verifyActive();
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
        KYV_LOG(LOG_DEBUG, "getSubscription: kyvagentV2 returned: " + logExcerpt(reply));
        apply(reply, trigger);
        return;
    }
    // Only the verification state changes here; the document stored earlier stays in use.
    if (status == 401) {
        m_env.verification->verifyNotActive();
        trigger.set(0);
        return;
    }
    KYV_LOG(LOG_ERROR, "getSubscription: kyvagentv2 bad return code: " + std::to_string(status));
    KYV_LOG(LOG_ERROR, "getSubscription: kyvagentv2 bad return resp: " + logExcerpt(reply));
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
    trigger.set(0);
}

void SubscriptionJob::sleepBackoff()
{
    JobTiming::sleep(std::chrono::seconds(m_hooks.backoff(m_retries)));
}

// False means exit; a failed fetch returns true. Server errors and 401 clear the trigger and the
// retry count, while other failures and invalid JSON keep the trigger set and raise the count, so
// that the next pass waits longer if it fails too.
bool SubscriptionJob::directPath(Conditional& trigger)
{
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request("https://%s/v1/agent/subscription", Subscription);
    if (m_hooks.cannedReply)
        request.setResponseFile(m_hooks.cannedReply());
    ApiResponse reply = m_env.backend->getApiResponse(request, true, true);
    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, "subscription api gave api failure response, ignoring");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        trigger.set(0);
        m_env.afterServerError();
        m_retries = 0;
        return true;
    }
    if (reply.isUnauthorized()) {
        m_env.verification->verifyNotActive();
        trigger.set(0);
        // Sleeps with the count from earlier failures, which is why the reset comes after it.
        sleepBackoff();
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        m_retries = 0;
        return true;
    }
    m_env.verification->verifyActive();
    if (!reply.isSuccess()) {
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        KYV_LOG(LOG_DEBUG, "subscription response returned " + reply.toString() + "trying again...");
        if (isExiting())
            return false;
        // Sleeping before the increment makes the first failure wait for count 0, the second for
        // count 1.
        sleepBackoff();
        ++m_retries;
        return true;
    }
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    reply.cleanBody();
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    KYV_LOG(LOG_DEBUG, "<<<< Cleaned subscription response: " + logExcerpt(reply.toString()));
    const std::string text = reply.getBody();
    // Parsed only as a check, before the store, so an invalid reply never replaces the last good
    // document.
    if (Document parsed(json_tokener_parse(text.c_str())); !parsed) {
        KYV_LOG(LOG_WARN, "Invalid json from subscription api, trying again after backoff");
        sleepBackoff();
        ++m_retries;
        return true;
    }
    m_hooks.storeDocument(text);
    return apply(text, trigger);
}

bool SubscriptionJob::apply(const std::string& text, Conditional& trigger)
{
    Document document(json_tokener_parse(text.c_str()));
    // The stored copy is read back and used for the database and code 31, while the flags below
    // come from the text passed in.
    const std::string stored = m_hooks.document();
    m_hooks.persist(stored);
    if (!stored.empty())
        m_hooks.notify(31, 0, stored.c_str());
    applySase(document.get());
    applyLzt(document.get());
    if (json_object* services = member(document.get(), "services", json_type_object)) {
        m_members.servicesFromHome = false;
        if (!member(services, "elastic_agent", json_type_boolean))
            KYV_LOG(LOG_WARN, "elastic_agent is missing, or not a boolean, clearing");
    } else {
        KYV_LOG(LOG_WARN, "services is missing, or not a object, not changing service settings and will assume home is correct");
        m_members.servicesFromHome = true;
    }
    document.reset();
    // The trigger is left as it is on exit; run clears it after its loop.
    if (isExiting())
        return false;
    KYV_LOG(LOG_DEBUG, "done parsing subscription response");
    trigger.updateTime();
    trigger.set(0);
    m_retries = 0;
    return true;
}

// What happens depends on the change from the previous flag. On to on does nothing; off to off
// still deletes a leftover profile. Off to on starts connecting unless the device should be
// paused, and on to off disconnects and then deletes the profile.
void SubscriptionJob::applySase(json_object* document)
{
    json_object* value = member(document, "sase", json_type_boolean);
    if (!value) {
        KYV_LOG(LOG_WARN, "sase is missing, or not a boolean, clearing");
        m_members.saseEnabled = false;
        deleteOvpnProfile();
        return;
    }
    const bool sase = json_object_get_boolean(value) != 0;
    const bool before = m_members.saseEnabled;
    if (sase && before)
        return;
    if (!sase && !before) {
        deleteOvpnProfile();
        return;
    }
    KYV_LOG(LOG_INFO, std::string("Changing sase enabled to ") + (sase ? "1" : "0"));
    m_members.saseEnabled = sase;
    if (sase) {
        // The flag is already set, so a later document with sase true returns early above;
        // connecting after the pause is not started from here.
        if (m_hooks.shouldBePaused()) {
            KYV_LOG(LOG_INFO, "Not vpn connectiong beceause even though saseEnabled is true, we should be paused");
        } else {
            KYV_LOG(LOG_INFO, "Resuming vpn connectiong beceause saseEnabled is true");
            m_members.phase.setConnecting();
            m_members.stateChanged = true;
            // The paused phase waits a minute or two between its rounds.
            m_hooks.wakePhaseWait();
        }
        return;
    }
    const int phase = m_members.phase.getPhase();
    // In Paused or Startup the disconnect steps are skipped, and only the flag and the profile
    // change.
    if (phase != Paused && phase != Startup) {
        // Watching stops before the disconnect, and the phase becomes Paused only after the
        // disconnect hook has returned.
        m_hooks.stopWatchingNetworkEvents();
        KYV_LOG(LOG_INFO, "Pausing core because saseEnabled false");
        m_hooks.clearPauseUntil();
        m_hooks.notify(8, 0, nullptr);
        m_hooks.disconnect();
        m_members.phase.setPaused();
        m_members.stateChanged = true;
    }
    deleteOvpnProfile();
}

// Unlike applySase, this does not compare with the previous state: every document with lzt true
// asks for a fresh LanZeroTrust run, unless the user has paused it.
void SubscriptionJob::applyLzt(json_object* document)
{
    json_object* value = member(document, "lzt", json_type_boolean);
    if (!value) {
        KYV_LOG(LOG_WARN, "lzt is missing, or not a boolean, clearing");
        return;
    }
    if (json_object_get_boolean(value)) {
        KYV_LOG(LOG_INFO, "Changing lzt enabled to 1");
        m_members.lztDisabledBySubscription = false;
        if (!m_hooks.lztPausedByUser()) {
            // Raised before the trigger, so that the woken job finds the refresh flag.
            m_env.raiseRefreshCache(LanZeroTrust);
            m_env.trigger(LanZeroTrust).set(1);
        }
        return;
    }
    m_hooks.setLzt(false);
    m_members.lztDisabledBySubscription = true;
    m_hooks.clearLztPause();
    Conditional& lzt = m_env.trigger(LanZeroTrust);
    // Withdraws a LanZeroTrust run that was requested but not yet started.
    lzt.set(0);
    lzt.updateTime();
}

void VTServer::getSubscription()
{
    SubscriptionJob::Members members{m_saseEnabled, m_lztDisabledBySubscription, m_servicesFromHome, m_stateChanged,
                                     m_phaseMachine};
    SubscriptionJob::Hooks hooks;
    hooks.storeDocument = [this](const std::string& text) {
        std::lock_guard lock(m_documentsMutex);
        m_subscriptionResponse = text;
    };
    hooks.document = [this] { return subscriptionResponse(); };
    hooks.persist = [this](const std::string& text) {
        // Without a settings database the document is kept in memory only.
        if (m_settingsDb)
            m_settingsDb->setSetting("subscription", text);
    };
    hooks.notify = [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); };
    hooks.shouldBePaused = [this] { return shouldBePaused(); };
    hooks.stopWatchingNetworkEvents = [this] { stopWatchingNetworkEvents(); };
    hooks.clearPauseUntil = [this] { m_pauseUntil = 0; };
    hooks.disconnect = [this] { disconnectFromVPN(); };
    hooks.wakePhaseWait = [this] { m_stopWaitingAMinute = true; };
    hooks.lztPausedByUser = [this] {
        std::lock_guard lock(m_lztPause.mutex);
        return m_lztPause.pausedByUser.load();
    };
    hooks.setLzt = [this](bool enforcing) { setLZT(enforcing); };
    hooks.clearLztPause = [this] { clearLztPause(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().subscriptionPath; };
    hooks.backoff = [](int retries) { return exponentialBackoff(retries, 5, 900); };
    // Blocks until exit, so the local members and the captured server pointer are in use for the
    // whole life of the thread.
    SubscriptionJob(jobEnvironment(), members, std::move(hooks)).run();
}

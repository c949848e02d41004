/*
 * Enrols the device by posting a PIN or deploy key to the back end and installing the UDID that
 * comes back. processRegisterCommand checks a command, stores its values and sets the Register
 * trigger, on which the job started by registerThread waits. A pass of runOnce copies the stored
 * values, builds the JSON body, posts until a non-empty body arrives, then handles the UDID and
 * reports with code 10. The values must be stored before the trigger is set, because a pass reads
 * them once, right after waking. Exit is checked between the slow steps, so that retries do not
 * hold up a shutdown.
 */
#include "core/sync/RegistrationJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "common/StringFormat.h"
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"
#include "core/sync/RegistrationRequest.h"
#include "core/sync/VerificationState.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <openssl/crypto.h>

#include <memory>
#include <optional>

namespace {

// json-c counts references, so this drops one of them; a value that another object also holds
// survives.
struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonDocument = std::unique_ptr<json_object, JsonDeleter>;

// Nothing can pass an API id this high, so no retry-now flag ends the wait.
constexpr ApiId kNoRetryNow = static_cast<ApiId>(28);

std::string written(json_object* object)
{
    // The returned text lives in a buffer owned by the object, so it is copied before the object
    // can go.
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

std::string messageText(const std::string& message, int errorCode)
{
    JsonDocument object{json_object_new_object()};
    json_object_object_add(object.get(), "Message", json_object_new_string(message.c_str()));
    json_object_object_add(object.get(), "errorCode", json_object_new_int(errorCode));
    return written(object.get());
}

// The UDID of the reply: "UDID", or "udid" when that is missing or no string.
std::optional<std::string> replyUdid(json_object* reply)
{
    // An empty string still counts as found: {"UDID":"","udid":"ab"} gives "", while
    // {"UDID":7,"udid":"ab"} gives "ab". runOnce uses this to tell an empty UDID from an absent
    // one.
    for (const char* name : {"UDID", "udid"}) {
        json_object* member = nullptr;
        if (json_object_object_get_ex(reply, name, &member) && json_object_is_type(member, json_type_string))
            return std::string(json_object_get_string(member));
    }
    return std::nullopt;
}

} // namespace

RegistrationJob::RegistrationJob(JobEnvironment environment, RegistrationRequest& request, Hooks hooks)
    : m_env(std::move(environment)), m_request(request), m_hooks(std::move(hooks))
{
}

std::string RegistrationJob::unreachableMessage()
{
    return messageText("We were unable to reach the registration server, please try again in a few moments.", 0);
}

std::string RegistrationJob::retryMessage(int64_t seconds)
{
    return messageText("We were unable to register this device. Trying again in " + std::to_string(seconds) + " seconds.",
                       3);
}

void RegistrationJob::run()
{
    while (runOnce()) {
    }
    // A pass that sees the exit right after its wait returns without clearing the trigger, so it
    // is cleared here.
    m_env.trigger(Register).set(0);
}

// True tells the caller to stop at once. By then the front end has the unreachable message under
// code 10 and the trigger is cleared, so a request cut short by the exit still gets an answer.
bool RegistrationJob::exitingDuring(bool logIt)
{
    if (!isExiting())
        return false;
    const std::string text = unreachableMessage();
    m_hooks.notify(10, 0, text.c_str());
    if (logIt)
        KYV_LOG(LOG_ERROR, "Could not register because core is exiting");
    m_env.trigger(Register).set(0);
    return true;
}

bool RegistrationJob::runOnce()
{
    Conditional& trigger = m_env.trigger(Register);
    // Drawn once per pass, so repeated waits within one request share the same offset.
    const int64_t jitter = JobTiming::jitter();
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;

    const RegistrationRequest::Values values = m_request.get();
    const std::string pin(values.pin.begin(), values.pin.end());
    const std::string deployKey(values.deployKey.begin(), values.deployKey.end());
    const char* secretName = nullptr;
    const char* urlTemplate = kDeployUrl;
    // Only the length decides: six characters go to the deploy address as deploy_pin, another
    // non-empty PIN to the register address as pin. A deploy key counts only when there is no PIN.
    if (pin.size() == 6) {
        secretName = "deploy_pin";
        KYV_LOG(LOG_DEBUG, "Registering with 6 digit pin");
    } else if (!pin.empty()) {
        secretName = "pin";
        urlTemplate = kRegisterUrl;
        KYV_LOG(LOG_DEBUG, "Registering with 4 digit pin");
    } else if (!deployKey.empty()) {
        secretName = "deploy_key";
        KYV_LOG(LOG_DEBUG, "Registering with full delpoy key");
    } else {
        KYV_LOG(LOG_ERROR, "No pin or deploykey given, unable to register");
        // Nothing can be sent, so the request is dropped; returning true keeps the thread waiting
        // for the next command.
        m_hooks.notify(11, 0, nullptr);
        trigger.set(0);
        return true;
    }

    const std::string mac = m_hooks.routerMac();
    m_hooks.storeGatewayMac(mac);
    m_hooks.notify(14, 0, mac.c_str());

    // The logged copy is the same object without its secret member.
    JsonDocument shown{json_object_new_object()};
    const std::string udid = m_env.udid();
    json_object_object_add(shown.get(), "serial", json_object_new_string(m_hooks.serial().c_str()));
    if (!udid.empty())
        json_object_object_add(shown.get(), "udid", json_object_new_string(udid.c_str()));
    json_object_object_add(shown.get(), "user_device_name", json_object_new_string(values.deviceName.c_str()));
    json_object_object_add(shown.get(), "device_os", json_object_new_int(1));
    JsonDocument body{json_object_new_object()};
    const std::string& secret = pin.empty() ? deployKey : pin;
    json_object_object_add(body.get(), secretName, json_object_new_string(secret.c_str()));
    // Adding a value hands over a reference, so json_object_get takes an extra one; without it
    // both objects would release the same reference.
    json_object_object_foreach(shown.get(), name, value) json_object_object_add(body.get(), name, json_object_get(value));
    KYV_LOG(LOG_DEBUG, ">>>> performing registration, with data: " + written(shown.get()));
    SecureString bodyText(written(body.get()));
    body.reset();

    if (exitingDuring(false))
        return false;
    ApiResponse reply = ApiResponse::noAnswer();
    // Ends on a non-empty body, whatever its status, or on exit. An error reply that has text is
    // therefore handled below and not retried.
    for (;;) {
        if (exitingDuring(true))
            return false;
        // The host may have changed since the last pass (server names).
        const std::string url = withHost(urlTemplate, m_hooks.apiHost());
        KYV_LOG(LOG_DEBUG, "registering to " + url);
        ApiRequest request(url, Untracked);
        request.setPostBody(std::string(bodyText.begin(), bodyText.end()));
        request.setTimeoutMs(KYVAPIs::kTimeoutTable[m_attempt]);
        reply = m_env.client->postResponse(request);
        if (!reply.getBody().empty())
            break;
        KYV_LOG(LOG_WARN, "Failed to post to registration api, trying again after a short sleep");
        if (reply.isTooManyRequests() && reply.getRetryAfter() >= 1) {
            const int64_t seconds = std::min(reply.getRetryAfter(), KYVAPIs::kMaxRetryAfterSeconds);
            const std::string text = retryMessage(seconds);
            m_hooks.notify(10, 0, text.c_str());
            KYV_LOG(LOG_INFO, "Sleeping for retryAfter response " + std::to_string(seconds));
            // Half-second steps let an exit be noticed during a long wait: 3 seconds make 6 steps.
            // This path leaves m_attempt alone, so the next post uses the same timeout entry.
            for (int64_t half = 0; half < 2 * seconds; ++half) {
                if (exitingDuring(true))
                    return false;
                JobTiming::sleep(std::chrono::milliseconds(500));
            }
            continue;
        }
        KYV_LOG(LOG_INFO, "Unable to send, trying again after a sleep");
        // Attempt 3 with a jitter of 2 gives 4 + 2 = 6 seconds, the same figure that the front end
        // is told.
        const int64_t wait = kWaits[m_attempt] + jitter;
        const std::string text = retryMessage(wait);
        m_hooks.notify(10, 0, text.c_str());
        KYVAPIs::waitForRetry(kNoRetryNow, m_attempt, wait, m_env.retryNow, true, [] { return isExiting(); });
    }
    if (exitingDuring(true))
        return false;
    KYV_LOG(LOG_DEBUG, "<<<< Got register response: " + logExcerpt(reply.toString()));

    std::string result = reply.getBody();
    // A body that parses reaches the front end unchanged, even without a usable UDID; one that
    // does not is replaced by the unreachable message.
    if (JsonDocument parsed{json_tokener_parse(result.c_str())}) {
        const auto newUdid = replyUdid(parsed.get());
        if (newUdid && !newUdid->empty()) {
            // The steps below follow only an accepted UDID, so a refused one does not clear the
            // verification state or refresh the identity.
            if (m_hooks.installUdid(*newUdid)) {
                m_hooks.notify(6, 1, nullptr);
                m_env.verification->clear();
                m_hooks.refreshIdentity();
                m_hooks.stateChanged();
            } else {
                KYV_LOG(LOG_ERROR, "Registration response has a malformed UDID, keeping the current one");
            }
        } else if (newUdid) {
            KYV_LOG(LOG_ERROR, "Registration response has UDID but it's empty, response: " + logExcerpt(reply.toString()));
            KYV_LOG(LOG_WARN, "Registration udid is empty somehow");
        } else {
            KYV_LOG(LOG_ERROR, "Unable to get UDID from register response: " + logExcerpt(reply.toString()));
            KYV_LOG(LOG_WARN, "Server: Unable to get UDID from json register data");
        }
    } else {
        result = unreachableMessage();
    }
    m_hooks.notify(10, 0, result.c_str());
    trigger.updateTime();
    trigger.set(0);
    return true;
}

void VTServer::processRegisterCommand(json_object* command)
{
    RegistrationRequest::Values values;
    values.deviceName = KYVJSON::getString(command, "deviceName");
    std::string pin = KYVJSON::getString(command, "pin", true);
    std::string deployKey = KYVJSON::getString(command, "deployKey", true);
    values.pin = SecureString(pin);
    values.deployKey = SecureString(deployKey);
    // Wiped before the checks below, so that the early returns are covered too. A plain memset
    // could be optimised away here, as the strings are not read again.
    OPENSSL_cleanse(pin.data(), pin.size());
    OPENSSL_cleanse(deployKey.data(), deployKey.size());
    if (values.deviceName.empty()) {
        KYV_LOG(LOG_ERROR, "Request to register missing deviceName");
        return;
    }
    if (values.pin.empty() && values.deployKey.empty()) {
        KYV_LOG(LOG_ERROR, "Request to register missing deployKey and pin");
        return;
    }
    m_registerRequest.store(std::move(values));
    trigger(Register).set(1);
}

void VTServer::registerThread()
{
    RegistrationJob::Hooks hooks;
    hooks.notify = [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); };
    hooks.routerMac = [this] { return getRouterMacAddress(); };
    hooks.storeGatewayMac = [this](const std::string& mac) {
        {
            // The lock covers only the assignment and is released before the setting is saved.
            std::lock_guard lock(m_gatewayMacMutex);
            m_gatewayMac = mac;
        }
        VTSettings::saveSetting("gatewayMac", mac);
    };
    hooks.apiHost = [this] { return m_serverNames.apiServer(); };
    hooks.serial = [this] { return m_serial; };
    hooks.installUdid = [this](const std::string& udid) {
        if (!isWellFormedUdid(udid))
            return false;
        setUDID(udid);
        return true;
    };
    hooks.refreshIdentity = [this] {
        // The flag is raised before the trigger, so that the woken Identity job finds it set.
        m_refreshCache[Identity] = true;
        trigger(Identity).set(1);
    };
    hooks.stateChanged = [this] { m_stateChanged = true; };
    RegistrationJob(jobEnvironment(), m_registerRequest, std::move(hooks)).run();
}

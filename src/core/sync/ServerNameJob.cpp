/*
 * Learns which back-end hosts to use and hands them to the rest of the server. When triggered,
 * runOnce makes one discovery through a hook, stores the names in the shared BackendHosts and in
 * the HTTP client, and announces two of them with code 33. Names that are only defaults are not
 * stored or announced. Registration reads its API host from the same BackendHosts before each
 * post, so new names reach even a retry under way.
 */
#include "core/sync/ServerNameJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendHosts.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTCurl.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

ServerNameJob::ServerNameJob(JobEnvironment environment, BackendHosts& hosts, Hooks hooks)
    : m_env(std::move(environment)), m_hosts(hosts), m_hooks(std::move(hooks))
{
}

std::string ServerNameJob::serversText(const std::string& auth, const std::string& api)
{
    // Adding the strings hands them to the object, so the single put at the end frees everything.
    // The text has to be copied before that, as its buffer belongs to the object.
    json_object* servers = json_object_new_object();
    json_object_object_add(servers, "auth", json_object_new_string_len(auth.data(), static_cast<int>(auth.size())));
    json_object_object_add(servers, "api", json_object_new_string_len(api.data(), static_cast<int>(api.size())));
    std::string text = json_object_to_json_string_ext(servers, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(servers);
    return text;
}

void ServerNameJob::run()
{
    while (runOnce()) {
    }
    m_env.trigger(ServerName).set(0);
}

bool ServerNameJob::runOnce()
{
    Conditional& trigger = m_env.trigger(ServerName);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    // The internal hosts stay until the device is enrolled.
    if (!VTSettings::getSetting("veltoInternal").empty() && m_env.udid().empty()) {
        // With the trigger cleared, enrolment alone does not bring the discovery back; the trigger
        // has to be set again.
        trigger.set(0);
        return true;
    }
    KYV_LOG(LOG_DEBUG, "getServerName: >>>> Fetching API servernames");
    if (m_hooks.refreshDevSettings)
        m_hooks.refreshDevSettings();
    const ServerNames names = m_hooks.discover();
    if (names.usedDefaults()) {
        KYV_LOG(LOG_DEBUG, "getServerName: " + names.getMessage());
        trigger.set(0);
        // An exit may have come during the discovery, so it is checked again before the next wait.
        return !isExiting();
    }
    std::string text;
    {
        BackendHosts::Names hosts;
        hosts.apiServer = names.getServerName();
        hosts.wsServer = names.getWebsocket();
        hosts.authServer = names.getAuth();
        hosts.thrustServer = names.getThrust();
        hosts.downloadServer = names.getDownload();
        hosts.fleetServer = names.getFleet();
        // The client and the text take their names from hosts here, before it is moved from below.
        m_env.client->setServerName(hosts.apiServer);
        text = serversText(hosts.authServer, hosts.apiServer);
        m_hosts.set(std::move(hosts));
    }
    m_hooks.notify(33, 0, text.c_str());
    trigger.updateTime();
    trigger.set(0);
    return !isExiting();
}

void VTServer::getServerName()
{
    ServerNameJob::Hooks hooks;
    hooks.notify = [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); };
    hooks.refreshDevSettings = [this] { updateDevSettings(); };
    hooks.discover = [this] {
        return KYVAPIs::getServerNames(
            *m_curl, VTSettings::getSetting("serverNamePath"),
            [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); },
            [] { return isExiting(); }, [this] { verifyDNSSettings(); },
            [this] { return isStartupOrConnecting(); }, [this] { return isConnectingOrPaused(); }, [this] { checkIpsecAdapterCallback(*this); },
            [] { VTNetworking::removeBadTestNetRoutes(); }, [this](ApiId id) { return takeRetryNowFlag(id); });
    };
    ServerNameJob(jobEnvironment(), m_serverNames, std::move(hooks)).run();
}

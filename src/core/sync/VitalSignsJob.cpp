/*
 * Waits for the vital-signs trigger in a loop, builds one JSON report per pass and sends it, then
 * clears the trigger whether or not the report got through; a pass whose preconditions fail leaves
 * the trigger set. Service, VPN, clock and diagnostic readings come in through hooks, which
 * VTServer::checkVitals() binds at the end. Between passes the job keeps the cached diagnostic
 * with its build time and the countdown that thins out a log line. None of this state is locked,
 * so passes must run one after another.
 */
#include "core/sync/VitalSignsJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

constexpr const char* kServices[] = {"KYV Audit", "KYV Connect", "KYV Updater", "KYV Watchdog", "KYV WinLog"};

std::string lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, and a plain char holding a non-ASCII byte can be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// These strings go out in the report as the VPN "state", so changing one changes what the receiver
// sees.
const char* stateName(int state)
{
    switch (state) {
    case VpnDisconnected:
        return "disconnected";
    case VpnConnecting:
        return "connecting";
    case VpnConnected:
        return "connected";
    case VpnAbnormallyDisconnected:
        return "abnormally_disconnected";
    case VpnConnectionFailed:
        return "connection_failed";
    case VpnExitingService:
        return "exiting";
    case VpnUserPaused:
        return "user_paused";
    case VpnEnded:
        return "ended";
    default:
        return "unknown";
    }
}

const char* typeName(int type)
{
    // The case numbers must match the connection type that checkVitals() casts to int; renumbering
    // that enum would change the reported name without a compile error.
    switch (type) {
    case 0:
        return "None";
    case 1:
        return "WireGuard";
    case 2:
        return "OpenVpn";
    case 3:
        return "ipSec";
    default:
        return "UnknownType";
    }
}

} // namespace

VitalSignsJob::VitalSignsJob(JobEnvironment environment, Hooks hooks)
    : m_env(std::move(environment)), m_hooks(std::move(hooks))
{
    // Read once: a changed setting takes effect at the next service start.
    m_url = VTSettings::getSetting("vitalSignsUrl");
    if (m_url.empty())
        m_url = kUrlTemplate;
}

VitalSignsJob::~VitalSignsJob()
{
    // The cached diagnostic is still held if the job ends while the heartbeat is failing, and the
    // job owns that reference.
    if (m_diagnostic)
        json_object_put(m_diagnostic);
}

void VitalSignsJob::run()
{
    KYV_LOG(LOG_INFO, "Starting checkVitals thread...");
    while (runOnce()) {
    }
    // runOnce() can return false with the trigger still set, for example when the exit is noticed
    // right after the wait.
    m_env.trigger(VitalSigns).set(0);
}

bool VitalSignsJob::preconditionsHold()
{
    if (!m_env.udid().empty() && m_env.initialized() && !m_env.verification->isFailed() && !isExiting())
        return true;
    // The counter starts at 0, so the first failure logs at once and sets it to 20. The next 19
    // failures count it down to 1 and the 20th logs again. With the 100 ms sleep in runOnce() that
    // is a line about every two seconds at most.
    if (--m_failures <= 0) {
        KYV_LOG(LOG_DEBUG, "checkVitals(): precondition failure");
        m_failures = 20;
    }
    return false;
}

bool VitalSignsJob::runOnce()
{
    Conditional& trigger = m_env.trigger(VitalSigns);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    KYV_LOG(LOG_DEBUG, "checkVitals(): triggered");
    if (!preconditionsHold()) {
        // The trigger stays set, so the request is still pending once the preconditions hold; the
        // sleep keeps the retries from becoming a busy loop.
        JobTiming::sleep(std::chrono::milliseconds(100));
        return !isExiting();
    }
    const std::string body = buildReport();
    KYV_LOG(LOG_DEBUG, "checkVitals: >>>> Fetching vitalsigns");
    bool sent = false;
    if (!body.empty())
        sent = VTSettings::isKyvAgentV2Enabled() ? sendThroughAgent(body) : sendApiVitalSigns(m_url, VitalSigns, body);
    // Only a delivered report moves the trigger's time. A failed one is not queued: the next pass
    // builds a fresh report.
    if (sent)
        trigger.updateTime();
    trigger.set(0);
    return !isExiting();
}

std::string VitalSignsJob::buildReport()
{
    json_object* report = json_object_new_object();
    // heartbeat.cpp keeps its verdict under the same key. At "1" the cached diagnostic is dropped
    // and its time zeroed, so the next outage builds a new one at once; any other value counts as
    // failing.
    if (VTSettings::getSetting("heartbeatSucceeded") == "1") {
        if (m_diagnostic)
            json_object_put(m_diagnostic);
        m_diagnostic = nullptr;
        m_diagnosticTime = 0;
    } else {
        const int64_t now = m_hooks.now();
        // Zero means that nothing was tried in this outage. An object built at 1000 is reused at
        // 4599 and rebuilt at 4600. The time is stored even when the hook returns null, so a
        // failed build is not repeated for an hour either, and the error member goes out
        // meanwhile.
        if (m_diagnosticTime == 0 || now - m_diagnosticTime >= kDiagnosticSeconds) {
            if (m_diagnostic)
                json_object_put(m_diagnostic);
            m_diagnostic = m_hooks.diagnostic();
            m_diagnosticTime = now;
        }
        if (m_diagnostic) {
            json_object* copy = nullptr;
            // The report takes over whatever is added to it and releases it at the end, so it gets
            // a copy and the cached object survives for later reports. If the copy fails, the
            // member is left out.
            if (json_object_deep_copy(m_diagnostic, &copy, nullptr) == 0)
                json_object_object_add(report, kDiagnosticMember, copy);
        } else {
            json_object_object_add(report, kDiagnosticError, json_object_new_string(""));
        }
    }
    json_object_object_add(report, "full_disk_access", json_object_new_array());
    json_object_object_add(report, "services", servicesStateJson());
    json_object_object_add(report, "vpn", checkVitalsVpn());
    json_object_object_add(report, "elastic_sensors", json_object_new_array());
    json_object_object_add(report, "timestamp", json_object_new_string(VTServer::getTimeString().c_str()));
    json_object_object_add(report, "sso_feature_enabled", json_object_new_boolean(isSsoFeatureEnabled()));
    json_object_object_add(report, "sso_enabled", json_object_new_boolean(m_hooks.ssoEnabled()));
    // The returned text belongs to the report object, so it must be copied into the std::string
    // before the object is released.
    std::string text = json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(report);
    return text;
}

std::string VitalSignsJob::mapApplicationName(const std::string& service)
{
    // This name contains none of the words searched for below, so it needs its own case. "KYV
    // Audit" becomes "audit" through the search, while "KYV WinLog" matches nothing and keeps its
    // full name.
    if (service == "KYV Connect")
        return "core";
    const std::string name = lower(service);
    for (const char* application : {"audit", "core", "updater", "watchdog"})
        if (name.find(application) != std::string::npos)
            return application;
    return service;
}

// A stopped service is simply absent, and with none running the array is empty. The caller takes
// over the returned array.
json_object* VitalSignsJob::servicesStateJson()
{
    json_object* services = json_object_new_array();
    for (const char* service : kServices)
        if (m_hooks.serviceRunning(service))
            json_object_array_add(services, json_object_new_string(mapApplicationName(service).c_str()));
    return services;
}

json_object* VitalSignsJob::checkVitalsVpn()
{
    json_object* vpn = json_object_new_object();
    const std::optional<Vpn> info = m_hooks.vpn();
    // An empty object is returned here, so the report still has its "vpn" member.
    if (!info) {
        KYV_LOG(LOG_ERROR, "checkVitalsVpn(): No VPN connection info");
        return vpn;
    }
    json_object_object_add(vpn, "state", json_object_new_string(stateName(info->state)));
    json_object_object_add(vpn, "type", json_object_new_string(typeName(info->type)));
    json_object_object_add(vpn, "server", json_object_new_string(info->server.c_str()));
    json_object_object_add(vpn, "port", json_object_new_int(info->port));
    return vpn;
}

bool VitalSignsJob::sendThroughAgent(const std::string& body)
{
    KYVLogger::logDdosEvent("checkVitals", "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    // Starts outside the 200 to 299 range, so a call that leaves the status alone counts as
    // failed.
    uint32_t status = 0;
    const std::string reply = m_env.client->getKyvAgentV2Response(m_env.udid(), port, "vitalsigns", body, true, status);
    const bool sent = status >= 200 && status <= 299;
    if (sent) {
        KYV_LOG(LOG_DEBUG, "checkVitals: kyvagentV2 returned: " + std::to_string(status));
    } else {
        KYV_LOG(LOG_ERROR, "checkVitals: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "checkVitals: kyvagentv2 bad return resp: " + logExcerpt(reply));
    }
    KYVLogger::logDdosEvent("checkVitals", "call kyvagentv2", sent ? "SUCCESS" : "FAIL");
    return sent;
}

// Success, a server error and an unauthorized reply end the loop at once; a 429 or any other
// status uses up one attempt.
bool VitalSignsJob::sendApiVitalSigns(const std::string& urlTemplate, ApiId id, const std::string& body)
{
    for (int attempt = 0; attempt < kRetryBudget; ++attempt) {
        KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "NA");
        ApiRequest request(urlTemplate, id);
        request.setParams(body);
        const ApiResponse reply = m_env.backend->postApiResponse(request, false, true);
        if (reply.isSuccess()) {
            KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "SUCCESS");
            return true;
        }
        if (reply.isServerError()) {
            KYV_LOG(LOG_ERROR, "sendApiVitalSigns: api returned api failure, ignoring");
            KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "FAIL");
            m_env.afterServerError();
            return false;
        }
        if (reply.isUnauthorized()) {
            KYV_LOG(LOG_ERROR, "sendApiVitalSigns: api returned unauthorized");
            KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "FAIL");
            return false;
        }
        if (reply.getCode() == 429) {
            // The attempt number, counted from 0, goes into the wait in seconds. Exit is checked
            // straight afterwards because shutdown may have begun during the wait.
            JobTiming::sleep(std::chrono::seconds(VTServer::exponentialBackoff(attempt, 5, 900)));
            if (isExiting())
                return false;
            KYV_LOG(LOG_DEBUG, "sendApiVitalSigns: gave no response, retrying");
        } else {
            KYV_LOG(LOG_DEBUG, "sendApiVitalSigns: gave unexpected response, retrying" + std::to_string(reply.getCode()));
        }
        KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "FAIL");
        if (isExiting())
            return false;
    }
    KYV_LOG(LOG_DEBUG, "sendApiVitalSigns: failed too many times, giving up");
    KYVLogger::logDdosEvent("sendApiVitalSigns", "call tavrin", "FAIL");
    return false;
}

// Runs the job on the calling thread and returns only when it ends. The hooks capture this server,
// so it must outlive the call.
void VTServer::checkVitals()
{
    VitalSignsJob::Hooks hooks;
    hooks.serviceRunning = [this](const std::string& service) { return isServiceRunning(service); };
    hooks.vpn = [this]() -> std::optional<VitalSignsJob::Vpn> {
        if (!m_vpnConn)
            return std::nullopt;
        // Host and port are read from one copy of the record, so they belong to the same server.
        const ServerRecord server = m_vpnConn->connectedServer();
        return VitalSignsJob::Vpn{static_cast<int>(m_vpnConn->getVpnState()),
                                  static_cast<int>(m_vpnConn->getConnectionType()), server.host, server.port};
    };
    hooks.diagnostic = [this] { return buildQuellixDiagnosticJson(); };
    hooks.ssoEnabled = [this] { return m_ssoEnabled.load(); };
    hooks.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    VitalSignsJob(jobEnvironment(), std::move(hooks)).run();
}

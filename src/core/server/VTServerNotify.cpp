// What the front ends hear from the core and what the connection manager
// reports to it, and the server's face towards the analyzer checks.
#include "core/server/VTServer.h"

#include "corelib/SharedSecret.h"

#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "common/NameTables.h"
#include "core/sync/AgentLinkDiagnostics.h"
#include "core/server/SocketMessages.h"
#include "core/server/VTSocket.h"
#include "core/sync/heartbeat.h"
#include "corelib/KYVAdapters.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/system/UtcTime.h"

#include <json-c/json.h>

#include <ctime>
#include <mutex>

namespace {

// The fixed source lines of the analyzer log slots, so that their messages
// read as the server's own.
constexpr int kLogDebugLine = 1001;
constexpr int kLogInfoLine = 1002;
constexpr int kLogWarnLine = 1003;
constexpr int kLogErrorLine = 1004;

} // namespace

std::shared_ptr<VTSocket> VTServer::socket()
{
    std::lock_guard lock(m_socketMutex);
    return m_socket;
}

void VTServer::notifyGUI(int code, int64_t value, const char* text)
{
    // While exiting only the VPN state still goes out.
    if (isExiting() && code != notifyStateChanged)
        return;
    if (code == notifyStateChanged)
        KYV_LOG(LOG_DEBUG, "NotifyStatusChange changing to " + vpnStateToString(static_cast<int32_t>(value)));
    else if (code == notifyNoInternet)
        KYV_LOG(LOG_DEBUG, "Main: Sending no internet notification");
    else if (code == notifyRegistrationResult) {
        std::lock_guard lock(m_registrationResultMutex);
        m_registrationResult = text ? text : "";
    }
    const std::shared_ptr<VTSocket> target = socket();
    const bool toAll = code == notifyStateChanged || code == notifyVerifyFailed;
    // With no front end to hear it (a status asked by a service) no text is made.
    const bool heard = target && (toAll || target->reachesGui());
    std::string message;
    if (heard) {
        message = buildNotification(code, m_phaseMachine.getPhase(), m_phaseMachine.getPhaseStep(), value, text);
        if (message.empty()) {
            KYV_LOG(LOG_WARN, "Unable to create json object in core to notify gui, code: " + std::to_string(code));
            return;
        }
    }
    if (code == notifyStateWord)
        KYV_LOG(LOG_DEBUG, "Main: Sending notification, word: " + std::to_string(value) + " " + statusWordToString(static_cast<int32_t>(value)));
    if (!target)
        return;
    const bool sent = heard && (toAll ? target->sendToAll(message) : target->sendToGui(message));
    if (!sent) {
        // While no front end is connected every notification fails: the
        // line marks the start of such a stretch, which ends when one
        // reaches a front end.
        if (!m_notifyFailing.exchange(true))
            KYV_LOG(LOG_INFO, "notifyGUI: send notification failed");
    } else if (!toAll) {
        // Sent to every client, it may have reached only the services.
        m_notifyFailing = false;
    }
}

bool VTServer::notifyGUIFields(int code, const Fields& fields)
{
    if (isExiting() && code != notifyStateChanged)
        return false;
    const std::shared_ptr<VTSocket> target = socket();
    if (!target || !target->reachesGui())
        return false;
    JsonObjectPtr object = adoptJson(KYVJSON::mapToJson(fields));
    if (!object) {
        KYV_LOG(LOG_WARN, "Unable to create json object in core to notify gui, code: " + std::to_string(code));
        return false;
    }
    const std::string message =
        buildFieldsNotification(code, m_phaseMachine.getPhase(), m_phaseMachine.getPhaseStep(), std::move(object));
    return !message.empty() && target->sendToGui(message);
}

void VTServer::onVpnNotification(int code, int64_t value, const std::string& text)
{
    // Connected is reported by the connection's queue and by the watchdog
    // when the phase moves: one at a time, so that the report that did not
    // run the connect's own work still follows it.
    static std::mutex connectedOrder;
    std::unique_lock ordered(connectedOrder, std::defer_lock);
    if (code == notifyStateChanged && value == VpnConnected)
        ordered.lock();
    if (code == notifyStateChanged) {
        m_vpnStateSent = true;
        const int32_t previous = m_lastVpnState.exchange(static_cast<int32_t>(value));
        const bool changed = previous != value;
        if (changed) {
            m_vpnStateChanged = true;
            KYV_LOG(LOG_INFO, "last vpn state changed to " + vpnStateToString(static_cast<int32_t>(value)));
        }
        if (value == VpnDisconnected || value == VpnAbnormallyDisconnected || value == VpnConnectionFailed) {
            if (shouldBePaused())
                value = VpnUserPaused;
            else if (changed)
                finishDisconnecting();
        } else if (value == VpnConnected) {
            if (changed)
                onConnected();
            notifyGUI(notifyConnectTime, connectTime, nullptr);
        }
    }
    notifyGUI(code, value, text.empty() && code == notifyStateChanged ? nullptr : text.c_str());
}

void VTServer::onConnected()
{
    addZeroTrustFirewallRules();
    connectTime = static_cast<int64_t>(std::time(nullptr));
    const std::string when = getTimeString();
    if (when != kInvalidTime) {
        VTSettings::saveSetting("lastConnectDateTime", when);
        KYV_LOG(LOG_INFO, "Saving last connected time as " + when);
    }
    if (m_phaseMachine.isStartup()) {
        // The tunnel was up before the service started.
        const std::string mac = VTSettings::getSetting("gatewayMac");
        {
            std::lock_guard lock(m_gatewayMacMutex);
            m_gatewayMac = mac;
        }
        if (!mac.empty()) {
            KYV_LOG(LOG_DEBUG, "Connected at core startup, so telling gui mac address from registry");
            notifyGUI(notifyMacAddress, 0, mac.c_str());
        }
    } else if (!m_phaseMachine.setConnectedUnlessPaused()) {
        // The connection's queue can deliver its report well after the user's
        // stop: the stop holds, and the pause step takes the tunnel down.
        KYV_LOG(LOG_INFO, "Connected reported while paused, staying paused");
    }
}

std::string VTServer::getTimeString()
{
    const std::time_t now = std::time(nullptr);
    const std::tm parts = kyv::platform::UtcTime::of(now);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return kInvalidTime;
    return text;
}

bool VTServer::needsReboot()
{
    return m_vpnConn && m_vpnConn->needsReboot();
}

std::vector<std::string> VTServer::getMachineMultiString(const std::string& keyPath, const std::string& name)
{
    return VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, keyPath, name);
}

bool VTServer::machineRegistryValueExists(const std::string& keyPath, const std::string& name)
{
    return VTSettings::registryValueExists(VTSettings::RootKey::LocalMachine, keyPath, name);
}

bool VTServer::isServiceRunning(const std::string& serviceName)
{
    return KYVServiceManager(serviceName).isServiceRunning();
}

Notifyer::AdapterList VTServer::getConnectedAdapters()
{
    return KYVAdapters::getConnectedAdapters(false);
}

void VTServer::logDebug(const std::string& text) { KYVLogger::log(LOG_DEBUG, __FILE__, kLogDebugLine, text); }
void VTServer::logInfo(const std::string& text) { KYVLogger::log(LOG_INFO, __FILE__, kLogInfoLine, text); }
void VTServer::logWarning(const std::string& text) { KYVLogger::log(LOG_WARN, __FILE__, kLogWarnLine, text); }
void VTServer::logError(const std::string& text) { KYVLogger::log(LOG_ERROR, __FILE__, kLogErrorLine, text); }

void VTServer::requestLogUpload()
{
    trigger(CollectLogs).set(1);
}

std::vector<std::pair<std::string, std::function<bool()>>> VTServer::analyzerConditions()
{
    const auto flag = [](std::atomic<bool> VTServer::*member) {
        return [member] {
            const auto& server = VTServer::instance();
            return server && ((*server).*member).load();
        };
    };
    const auto connection = [](bool (VTVPNConn::*test)() const) {
        return [test] {
            const auto& server = VTServer::instance();
            return server && server->m_vpnConn && ((*server->m_vpnConn).*test)();
        };
    };
    return {
        {"open_gl", flag(&VTServer::m_openGlMissing)},
        {"dnschangefailure", flag(&VTServer::m_dnsChangeFailed)},
        {"healthcheckpingtimeout", flag(&VTServer::m_healthCheckPingTimeout)},
        {"healthcheckfaildns", flag(&VTServer::m_healthCheckFailDns)},
        {"healthcheckfail", flag(&VTServer::m_healthCheckFail)},
        {"wintunCreateFailure", connection(&VTVPNConn::wintunFailed)},
        {"certificateInstallFailure", connection(&VTVPNConn::certificateInstallFailed)},
    };
}

std::string VTServer::checkLocalPortConnect(const std::string& address, int port)
{
    return AgentLinkDiagnostics::checkLocalPortConnect(address, port);
}

bool VTServer::checkPortListening(int port)
{
    return AgentLinkDiagnostics::checkPortListening(port);
}

json_object* VTServer::buildQuellixDiagnosticJson()
{
    AgentLinkDiagnostics::Sources sources;
    sources.timestamp = getTimeString();
    sources.udid = getUDID();
    sources.heartbeat = mKyvAgentV2Heartbeat.get();
    sources.unwrap = &SharedSecret::unwrap;
    sources.agentRunning = [] { return VTProcess::isProcessRunning("kyv_agent.exe"); };
    return AgentLinkDiagnostics::build(sources);
}

// Interim: the worker bodies of the back-end synchronisation, the network
// protection and the server's timers, until those land. A trigger-driven
// worker answers every wake-up at once without stamping a successful run,
// so whoever waits for it goes on and the API stays stale; an own loop only
// waits for the process to exit.
#include "core/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/interim/NetworkProtection.h"

#include <mutex>

void VTServer::serveTrigger(ApiId id, const char* name)
{
    Conditional& wake = trigger(id);
    bool told = false;
    while (!isExiting()) {
        wake.waitUntil(100, 1);
        if (isExiting())
            break;
        if (!m_initialized) {
            KYV_LOG(LOG_DEBUG, std::string(name) + ": not initialized yet, not running");
        } else if (!told) {
            KYV_LOG(LOG_WARN, std::string(name) + ": not available yet, the back-end synchronisation is not built");
            told = true;
        }
        wake.set(0);
    }
    wake.set(0);
}

void VTServer::idleLoop(const char* name, const Notifying<bool>* stop)
{
    KYV_LOG(LOG_DEBUG, std::string(name) + ": not available yet, idle until shutdown");
    std::unique_lock lock(m_stopWake.mutex());
    m_stopWake.wait(lock, [stop] { return stop && stop->load(); });
}

void VTServer::logUploader() { serveTrigger(CollectLogs, "logUploader"); }
void VTServer::sendCrashLogs() { serveTrigger(UploadCrashes, "sendCrashLogs"); }
void VTServer::getHome() { serveTrigger(Home, "getHome"); }
void VTServer::getSubscription() { serveTrigger(Subscription, "getSubscription"); }
void VTServer::getServerName() { serveTrigger(ServerName, "getServerName"); }
void VTServer::sendUpdate() { serveTrigger(Update, "sendUpdate"); }
void VTServer::getOvpn() { serveTrigger(Ovpn, "getOvpn"); }
void VTServer::getWireguard() { serveTrigger(WireGuard, "getWireguard"); }
void VTServer::getLZT() { serveTrigger(LanZeroTrust, "getLZT"); }
void VTServer::getConnectionCerts() { serveTrigger(ConnectionCerts, "getConnectionCerts"); }
void VTServer::runRegistration() { serveTrigger(Register, "runRegistration"); }
void VTServer::getCertificate() { serveTrigger(Certificate, "getCertificate"); }
void VTServer::stopLZT() { serveTrigger(StopLzt, "stopLZT"); }
void VTServer::runAnalyzers() { serveTrigger(Analyzers, "runAnalyzers"); }
void VTServer::getIdentity() { serveTrigger(Identity, "getIdentity"); }
void VTServer::runLogout() { serveTrigger(Logout, "runLogout"); }
void VTServer::apiPollTimes() { serveTrigger(ApiPollTimes, "apiPollTimes"); }
void VTServer::checkVitals() { serveTrigger(VitalSigns, "checkVitals"); }
void VTServer::getTunnelWFP() { serveTrigger(TunnelWfp, "getTunnelWFP"); }

void VTServer::currentUsers() { idleLoop("currentUsers", &m_stopUsersThread); }
void VTServer::checkConnectionThread() { idleLoop("checkConnectionThread", &m_stopConnectionCheck); }
void VTServer::notify() { idleLoop("notify"); }
void VTServer::refreshAPIS() { idleLoop("refreshAPIS"); }
void VTServer::RemoveIPFromADDNS() { idleLoop("RemoveIPFromADDNS"); }
void VTServer::ipv6StateChangeThread() { idleLoop("ipv6StateChangeThread"); }
void VTServer::phaseWatchdog() { idleLoop("phaseWatchdog"); }
void VTServer::watchNetworkAdapters() { idleLoop("watchNetworkAdapters"); }

void VTServer::killPingProcesses()
{
    KYV_LOG(LOG_DEBUG, "killPingProcesses: not available yet, no ping program ended");
}

void VTServer::removeLZTRoutes()
{
    KYV_LOG(LOG_DEBUG, "removeLZTRoutes: not available yet, no route removed");
}

void VTServer::addZeroTrustFirewallRules()
{
    KYV_LOG(LOG_WARN, "addZeroTrustFirewallRules: not available yet, no zero trust rule applied");
}

void VTServer::cyclePrimaryAdapter()
{
    KYV_LOG(LOG_DEBUG, "cyclePrimaryAdapter: not available yet, primary adapter left as it is");
}

void VTServer::removeDnsARecord()
{
    KYV_LOG(LOG_DEBUG, "removeDnsARecord: not available yet, no DNS record removed");
}

void VTServer::resetDnsListeningAddresses()
{
    if (isWindowsServer())
        KYV_LOG(LOG_DEBUG, "resetDnsListeningAddresses: not available yet, listen addresses left as they are");
}

/*
 * Creates the server's worker threads and joins them again at the end. Each thread sits in a
 * holder member that startThreads fills and stopThreads empties under m_threadsMutex. The bodies
 * run until told to end, so the exiting flag has to be set before stopThreads is called, or the
 * first join may not return. The one exception is m_usersThread, which the shutdown body joins by
 * itself beforehand. A thread added to startThreads therefore needs its own join.
 */
#include "core/server/VTServer.h"

#include "common/KYVLogger.h"
#include "corelib/KYVServiceManager.h"
#include "platform/processes/ProcessLauncher.h"

#include <system_error>

namespace {

// Binds one member function of the server to a thread of its own. The thread works on the bare
// server pointer, so the server has to live until the join.
template <typename Body>
std::unique_ptr<SmartThread> smart(Body body, VTServer* server)
{
    return std::make_unique<SmartThread>(body, server);
}

} // namespace

void VTServer::startThreads()
{
    try {
        m_logUploaderThread = smart(&VTServer::logUploader, this);
        // A plain thread, because the body belongs to the phase machine and not to the server.
        // Such holders go through joinThread, the others through joinSmartThread.
        m_phaseThread = std::make_unique<std::thread>([this] { m_phaseMachine.run(); });
        m_sendCrashReportsThread = smart(&VTServer::sendCrashLogs, this);
        m_timersThread = smart(&VTServer::timers, this);
        m_homeThread = smart(&VTServer::getHome, this);
        m_subscriptionThread = smart(&VTServer::getSubscription, this);
        m_serverNameThread = smart(&VTServer::getServerName, this);
        m_updateThread = smart(&VTServer::sendUpdate, this);
        m_ovpnThread = smart(&VTServer::getOvpn, this);
        m_wireguardThread = smart(&VTServer::getWireguard, this);
        m_lztThread = smart(&VTServer::getLZT, this);
        m_connectionCertsThread = smart(&VTServer::getConnectionCerts, this);
        m_waitAMinuteThread = smart(&VTServer::waitAMinute, this);
        m_registerThread = smart(&VTServer::registerThread, this);
        m_certificateThread = smart(&VTServer::getCertificate, this);
        m_stopLZTThread = smart(&VTServer::stopLztThread, this);
        m_analyzersThread = smart(&VTServer::runAnalyzers, this);
        m_usersThread = smart(&VTServer::currentUsers, this);
        m_identityThread = smart(&VTServer::getIdentity, this);
        m_logoutThread = smart(&VTServer::runLogout, this);
        m_updateServicesThread = smart(&VTServer::updateServices, this);
        m_continuousPerformanceThread = smart(&VTServer::checkConnectionThread, this);
        m_notifyThread = smart(&VTServer::notify, this);
        m_refreshApiThread = smart(&VTServer::refreshAPIS, this);
        m_apiPollTimeThread = smart(&VTServer::apiPollTimes, this);
        m_checkVitalSignsThread = smart(&VTServer::checkVitals, this);

        // These two are service objects, not threads. stopThreads does not touch them; the
        // shutdown body frees them later, under m_threadsMutex.
        m_updaterService = std::make_unique<KYVServiceManager>(KYVServiceManager::kUpdaterServiceName);
        m_watchdogService = std::make_unique<KYVServiceManager>(KYVServiceManager::kWatchdogServiceName);
        KYVServiceManager::setServiceDescription(KYVServiceManager::kCoreServiceName,
                                                 KYVServiceManager::kCoreDescription);
        KYVServiceManager::setServiceDescription(KYVServiceManager::kUpdaterServiceName,
                                                 KYVServiceManager::kUpdaterDescription);
        KYVServiceManager::setServiceDescription(KYVServiceManager::kWatchdogServiceName,
                                                 KYVServiceManager::kWatchdogDescription);

        m_removeAdDnsThread = smart(&VTServer::RemoveIPFromADDNS, this);
        m_startTunnelWFPThread = smart(&VTServer::getTunnelWFP, this);
        m_ipv6StateChangesThread = std::make_unique<std::thread>([this] { ipv6StateChangeThread(); });
        m_watchdogThread = std::make_unique<std::thread>([this] { phaseWatchdog(); });
        m_networkAdapterWatchThread = smart(&VTServer::watchNetworkAdapters, this);
    } catch (const std::system_error&) {
        // Nothing is rolled back: the threads that run die with the process.
        KYV_LOG(LOG_ERROR, "could not create child threads, ending");
        // Comes after the last log line. std::thread throws system_error when the system cannot
        // make another thread, and the process then ends with code 1 without going through
        // cleanup.
        KYVLogger::shutdown();
        kyv::platform::ProcessLauncher::exitProcess(1);
    }
}

// An empty holder means the thread was never made or is already joined, so a repeated call does
// nothing. It must not run on the thread it joins, which would wait for itself.
void VTServer::joinSmartThread(ThreadHolder& thread, const char* name)
{
    if (!thread)
        return;
    // Logged before the join, so that if a thread does not end, the last line in the log names it.
    KYV_LOG(LOG_INFO, std::string("Waiting for ") + name);
    thread->join();
    thread.reset();
}

void VTServer::joinThread(PlainThread& thread, const char* name)
{
    if (!thread)
        return;
    KYV_LOG(LOG_INFO, std::string("Waiting for ") + name);
    thread->join();
    // After a join that returned, joinable is false, so this states a condition and is not a path
    // that is expected. Destroying a thread that is still joinable would terminate the process as
    // well.
    if (thread->joinable())
        std::terminate();
    thread.reset();
}

// The joins run one after another, so the whole takes as long as the slowest thread needs.
void VTServer::stopThreads()
{
    // Held through all the joins. A thread joined here must be able to finish without this mutex,
    // or both sides wait for ever.
    std::lock_guard lock(m_threadsMutex);
    joinSmartThread(m_refreshApiThread, "refresh api thread");
    joinSmartThread(m_logUploaderThread, "log uploader thread");
    joinThread(m_phaseThread, "phaseThread");
    // timers looks at the exiting flag at the top of its loop and again after each sleep, so it
    // ends without starting another resume.
    joinSmartThread(m_timersThread, "timersThread");
    joinSmartThread(m_sendCrashReportsThread, "sendCrashReportsThread");
    joinSmartThread(m_serverNameThread, "serverNameThread");
    joinSmartThread(m_homeThread, "homeThread");
    joinSmartThread(m_subscriptionThread, "subscriptionThread");
    joinSmartThread(m_updateThread, "updateThread");
    joinSmartThread(m_ovpnThread, "ovpnThread");
    joinSmartThread(m_wireguardThread, "wireguardThread");
    joinSmartThread(m_lztThread, "LZT Thread");
    joinSmartThread(m_connectionCertsThread, "Connection Certs Thread");
    joinSmartThread(m_waitAMinuteThread, "waitAMinuteThread");
    joinSmartThread(m_registerThread, "registerThread");
    joinSmartThread(m_certificateThread, "certificateThread");
    joinSmartThread(m_stopLZTThread, "stopLZTThread");
    joinSmartThread(m_continuousPerformanceThread, "continuousPerformanceThread");
    joinSmartThread(m_analyzersThread, "analyzersThread");
    joinSmartThread(m_identityThread, "identityThread");
    joinSmartThread(m_logoutThread, "logoutThread");
    joinSmartThread(m_updateServicesThread, "updateServicesThread");
    joinSmartThread(m_notifyThread, "notify thread");
    joinSmartThread(m_removeAdDnsThread, "removeAdDnsThread");
    joinSmartThread(m_startTunnelWFPThread, "startTunnelWFPThread");
    // The thread that runs phaseWatchdog, not to be confused with m_watchdogService, which stands
    // for a Windows service. This one and the next are plain threads, hence joinThread.
    joinThread(m_watchdogThread, "watchdogThread");
    joinThread(m_ipv6StateChangesThread, "ipv6StateChanges");
    joinSmartThread(m_networkAdapterWatchThread, "network adatper watch");
    joinSmartThread(m_apiPollTimeThread, "api poll time");
    joinSmartThread(m_checkVitalSignsThread, "check vital signs");
}

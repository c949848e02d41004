/*
 * Ends the service in a fixed order and takes the requests that ask for that end. cleanup lets one
 * caller through at a time, puts a watchdog thread beside the work and runs the body once in the
 * life of the process. The body goes from the outside in: event sources first, then the worker
 * threads, and after them the objects those threads use, with the logger and the settings database
 * last. Asking is kept apart from doing: requestQuit sets a flag and wakes the run loop, and
 * coreQuit reports that flag or an end already under way.
 */
#include "core/server/VTServer.h"
#include "core/server/CoreService.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/CoreServiceStatus.h"
#include "core/server/KYVDatabase.h"
#include "core/server/ShutdownWatchdog.h"
#include "core/server/SocketMessages.h"
#include "core/server/VTSocket.h"
#include "core/protection/MIManagedManager.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVConstants.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Read once per cleanup, when the watchdog is built, so a new limit has no effect on a cleanup
// already running.
std::atomic<int> g_shutdownLimitSeconds{ShutdownWatchdog::kLimitSeconds};

} // namespace

void VTServer::setShutdownLimitSeconds(int seconds)
{
    g_shutdownLimitSeconds = seconds;
}

// The wait is counted in sleeps of one second. With seconds = 2 a caller sleeps three times: after
// the third, failed is 3, the inner test makes one last try for the lock, and a failure there
// returns without any clean-up.
void VTServer::cleanup(int32_t seconds)
{
    std::unique_lock lock(KYVConstants::cleanupLock(), std::defer_lock);
    for (int32_t failed = 0; !lock.try_lock();) {
        KYV_LOG(LOG_INFO, "cleanup: already cleaningup, waiting...");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (++failed > seconds && !lock.try_lock()) {
            KYV_LOG(LOG_INFO, "cleanup: already cleaningup, giving up!");
            return;
        }
        // The last try above may have taken the lock. The loop must end here then, because
        // try_lock on a unique_lock that already owns its mutex throws.
        if (lock.owns_lock())
            break;
    }

    using SCM = kyv::platform::ServiceControlManager;
    // Reported with the lock held, so a caller that gave up above reports nothing.
    CoreServiceStatus::reportStatus(SCM::kStopPending, 0, 0, CoreServiceStatus::nextCheckPoint(), 0);

    ShutdownWatchdog watchdog(g_shutdownLimitSeconds, &ShutdownWatchdog::reportServiceStopped,
                              &ShutdownWatchdog::endProcess);
    // The thread works on the local watchdog, so it has to be joined before this function returns.
    std::thread guard(&ShutdownWatchdog::run, &watchdog);

    KYV_LOG(LOG_INFO, "cleanup: starting cleanup");
    KYVServiceManager::lockServices(false);
    // A caller that waited for the lock gets here after the first one is done. The flag makes it
    // skip the body, which must not run on members already freed.
    static std::once_flag bodyOnce;
    std::call_once(bodyOnce, &VTServer::cleanupBody);
    instance().reset();

    lock.unlock();
    // Release goes before the join, which would otherwise wait for a run that was never told to
    // end.
    watchdog.release();
    guard.join();
}

void VTServer::cleanupBody()
{
    // This reference keeps the server alive through runBody, whatever happens to the global one
    // meanwhile. Without an instance there is nothing to stop.
    std::shared_ptr<VTServer> server = instance();
    if (server)
        server->runBody();
}

void VTServer::runBody()
{
    KYV_LOG(LOG_INFO, "stopping network adapter monitoring");
    stopWatchingNetworkEvents();
    KYV_LOG(LOG_INFO, "closing WFP session");
    KYVPacketFilter::closeSession();
    // The log-out is done by a worker thread, so it is triggered and waited for before setExiting
    // tells the threads to end.
    if (m_vpnLogout) {
        KYV_LOG(LOG_INFO, "cleanup: logging out of MFA");
        trigger(Logout).set(1);
        trigger(Logout).waitFor(5000, 0);
    }
    m_stopUsersThread = true;
    setExiting();
    KYV_LOG(LOG_INFO, "cleanup: waiting for m_usersThread");
    // stopThreads leaves this thread out, so it is joined here, after both its stop flag and the
    // exiting flag are set.
    if (m_usersThread) {
        m_usersThread->join();
        m_usersThread.reset();
    }
    m_stopConnectionCheck = true;
    stopThreads();

    KYV_LOG(LOG_INFO, "VTServer::cleanup VTServer::instance()->finalizeVPN()");
    // Comes after stopThreads, so none of the joined workers can still be using the connection.
    finalizeVPN();
    KYV_LOG(LOG_INFO, "VTServer::cleanup sending exiting notification");
    notifyGUI(notifyStateChanged, VpnExitingService, nullptr);
    // The notification is in each client's connection once notifyGUI has
    // returned, and closing the socket sends it on before the end, so the
    // cool-down needs no sleep.
    KYV_LOG(LOG_INFO, "VTServer::cleanup cooldown sleep");
    KYV_LOG(LOG_INFO, "VTServer::cleanup MIManagedManager cleanup");
    MIManagedManager::destroyInstance();
    KYV_LOG(LOG_INFO, "VTServer::cleanup removing listening port setting");
    VTSettings::deleteSetting("winCoreListPort");
    KYV_LOG(LOG_INFO, "VTServer::cleanup VTServer::instance()->finalizeSocket()");
    finalizeSocket();
    KYV_LOG(LOG_INFO, "VTServer::cleanup finalize curl");
    VTCurl::globalCleanup();
    KYV_LOG(LOG_INFO, "VTServer::cleanup finalize finalizeUpdateManager");
    {
        std::lock_guard lock(m_threadsMutex);
        m_updaterService.reset();
    }
    KYV_LOG(LOG_INFO, "VTServer::cleanup finalize finalizeWatchdog");
    {
        std::lock_guard lock(m_threadsMutex);
        m_watchdogService.reset();
    }
    KYV_LOG(LOG_INFO, "VTServer::cleanup finalize logger");
    // Held to the end of the function. The logger goes this late because each step above logs;
    // nothing after this point may, and cleanup writes no line after the body either.
    std::lock_guard lock(m_threadsMutex);
    KYVLogger::shutdown();
    m_settingsDb.reset();
}

// The heartbeat callback made in initialize takes the same mutex, so it finds either a whole
// connection or null, never one half cleaned up. A second call finds null and returns.
void VTServer::finalizeVPN()
{
    std::lock_guard lock(m_threadsMutex);
    if (!m_vpnConn)
        return;
    m_vpnConn->cleanup();
    m_vpnConn.reset();
}

void VTServer::finalizeSocket()
{
    // Never the socket's own thread (the quit command leaves the clean-up to
    // the entry point): its clean-up joins it. A notification still on its
    // way holds its own reference.
    std::shared_ptr<VTSocket> socket;
    {
        std::lock_guard lock(m_threadsMutex);
        std::lock_guard socketLock(m_socketMutex);
        // The move leaves m_socket null, so a repeated call does nothing. Both mutexes are free
        // again before the socket's clean-up, because a join under a lock which the joined thread
        // wants would hang.
        socket = std::move(m_socket);
    }
    if (socket)
        socket->cleanup();
}

namespace {

std::atomic<bool> g_quitRequested{false};

} // namespace

bool VTServer::coreQuit()
{
    return isExiting() || g_quitRequested;
}

void VTServer::requestQuit()
{
    // Set before the wake, so that the woken loop finds the request when it asks coreQuit.
    g_quitRequested = true;
    CoreService::wakeRunLoop();
}

// Asks and returns. A server thread may therefore call it, which could not run cleanup itself:
// cleanup would join the very thread it runs on.
void VTServer::shutDownService()
{
    KYV_LOG(LOG_ERROR, "ending the service: the tunnel adapter cannot be made");
    requestQuit();
}

// Bringing the tunnel up and down around the VPN connection manager, and
// choosing the phase after it went down.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/server/SocketMessages.h"
#include "core/sync/GatewayServers.h"
#include "corelib/VTNetworking.h"
#include "core/protection/ServerEdition.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {

// Shared by the waits below for the disconnect mutex, the clean-up mutex and the pauses in
// disconnectFromVPN, so a freed mutex is noticed about 100 ms late at worst.
constexpr auto kPollStep = std::chrono::milliseconds(100);

// The machine's clock, which a simulated host may move on.
int64_t now()
{
    return kyv::platform::SystemInfo::unixTime();
}

} // namespace

// Called from step 3 of the Connecting phase: true moves the machine to Connected, false resets
// the connect stamps and starts the round again. A missing m_vpnConn counts as a failed connect.
bool VTServer::connectToVPN()
{
    KYV_LOG(LOG_INFO, "Main: Starting VPN connection");
    // A connection must not start while the clean-up after a drop runs.
    while (!m_disconnectMutex.try_lock()) {
        KYV_LOG(LOG_DEBUG, "Waiting for finishDisconnecting to finish");
        std::this_thread::sleep_for(kPollStep);
    }
    // The mutex is taken just to learn that no clean-up is running and is given back at once, so a
    // finishDisconnecting that begins during the connect does not have to wait for it.
    m_disconnectMutex.unlock();

    // All three conditions must hold. With m_lastReconnectTime at 1000, a connect at 1030 skips
    // the logout and one at 1031 runs it, blocking here until the Logout trigger's wait ends.
    if (now() - m_lastReconnectTime > 30 && m_authLevel == 2 && m_vpnLogout) {
        KYV_LOG(LOG_DEBUG, "Triggering logout because vpn is connecting");
        fireAndWait(Logout);
    }
    VTNetworking::setNewNetworkPrompt(false);
    std::string server;
    int port = 0;
    {
        // Address and port are copied under one lock so that they belong to the same server, and
        // the lock is gone before the connect starts.
        std::lock_guard lock(m_serverListMutex);
        server = m_closestServer;
        port = m_closestServerPort;
    }
    const bool connected = m_vpnConn && m_vpnConn->connectToVPN(ServerRecord{server, port}, primaryIp());
    if (connected)
        resetDnsListeningAddresses();
    return connected;
}

void VTServer::stopConnectionCheck()
{
    // The flag has to go up before the wait, since it is what asks the running check to end.
    m_stopConnectionCheck = true;
    m_connectionCheckRunning.waitUntil(100, 0);
}

// VpnDisconnected or VpnUserPaused tells the caller that the stop is done, while VpnPausing means
// it must ask again, as ensureCleanedUp does in its loop.
VpnState VTServer::disconnectFromVPN()
{
    KYV_LOG(LOG_INFO, "disconnectFromVPN called");
    stopConnectionCheck();
    if (!m_vpnConn)
        return VpnDisconnected;
    switch (m_vpnConn->getVpnState()) {
    case VpnDisconnected:
        m_vpnConn->removeCACert();
        KYV_LOG(LOG_INFO, "Stopping: Connection was already disconnected or in pending");
        std::this_thread::sleep_for(kPollStep);
        break;
    case VpnPausing:
        std::this_thread::sleep_for(kPollStep);
        return VpnPausing;
    default:
        KYV_LOG(LOG_INFO, "Stopping: Stopping VPN connection");
        m_vpnConn->disconnect();
        break;
    }
    // The state is not read again after disconnect(): the answer depends on whether the core
    // should be paused.
    return shouldBePaused() ? VpnUserPaused : VpnDisconnected;
}

// onVpnNotification calls this when the state changes to a down state and no pause is due. The
// mutex is held to the end, phase choice included, and connectToVPN polls it before starting.
void VTServer::finishDisconnecting()
{
    std::lock_guard disconnecting(m_disconnectMutex);
    KYV_LOG(LOG_INFO, "finishDisconnecting");
    // Under the enforcer's lock: an apply running now must not put the
    // filters back after their removal.
    m_lztEnforcer.withdraw();
    stopConnectionCheck();
    cyclePrimaryAdapter();
    if (m_isDnsServer && isWindowsServer2016OrGreater())
        removeDnsARecord();
    // On exit the system changes above are still undone, but the phase stays as it is.
    if (isExiting())
        return;

    const bool pauseReason = shouldBePaused();
    // In this branch a connected phase becomes paused, but a connecting one does so just for a
    // pause reason: with m_verifyFailed alone it keeps connecting. During startup nothing moves
    // here, as startupDecision picks the phase later.
    if (pauseReason || m_verifyFailed || m_phaseMachine.isStartup()) {
        if (m_phaseMachine.isConnected() || (pauseReason && m_phaseMachine.isConnecting())) {
            m_phaseMachine.setPaused();
            m_stopWaitingAMinute = true;
        }
    } else if (m_phaseMachine.isConnecting()) {
        KYV_LOG(LOG_INFO, "Starting connecting phase over since we became disconnected");
        notifyGUI(notifyStateChanged, VpnConnecting, nullptr);
    } else {
        KYV_LOG(LOG_INFO, "Switching to connecting phase because gui didn't tell us to stop and core is not paused");
        m_phaseMachine.setConnecting();
        m_stopWaitingAMinute = true;
    }
}

// Dereferences m_vpnConn unchecked, so callers test it for null first.
bool VTServer::isSettledOrCleaning()
{
    const VpnState state = m_vpnConn->getVpnState();
    return state == VpnDisconnected || state == VpnConnected || m_cleaningUp;
}

// Runs on phase changes, as registered in registerPhaseSteps. One caller does the work under
// m_cleanupMutex; the others poll and leave once the tunnel is settled or m_cleaningUp shows that
// the work has begun.
void VTServer::ensureCleanedUp()
{
    KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp()");
    std::unique_lock cleanup(m_cleanupMutex, std::try_to_lock);
    while (!cleanup.owns_lock()) {
        if (!m_vpnConn) {
            KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp returning m_vpnConn == nullptr");
            return;
        }
        if (isSettledOrCleaning()) {
            KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp returning as connected or disconnected");
            return;
        }
        std::this_thread::sleep_for(kPollStep);
        cleanup.try_lock();
    }
    if (!m_vpnConn) {
        KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp returning m_vpnConn == nullptr");
        return;
    }
    // Tested again with the lock held, because the loop above is skipped when the first try
    // succeeds and the state may have changed while waiting.
    if (isSettledOrCleaning()) {
        KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp returning connected or disconnected");
        return;
    }
    m_cleaningUp = true;
    KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp Tell vpn to disconnect");
    // Repeats while the tunnel is pausing: for the answers VpnPausing, VpnPausing, VpnDisconnected
    // it sleeps one second twice and then leaves.
    for (;;) {
        const VpnState state = disconnectFromVPN();
        if (state == VpnDisconnected || state == VpnUserPaused)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    m_cleaningUp = false;
    cleanup.unlock();
    m_stopWaitingAMinute = true;
    KYV_LOG(LOG_DEBUG, "VTServer::ensureCleanedUp done successfully");
}

void VTServer::parseOvpnServers(json_object* answer)
{
    // The list mutex is not locked here but handed over together with the fields that connectToVPN
    // reads under it.
    recordOvpnServers({m_serverListMutex, m_closestServer, m_closestServerPort, m_testServers}, answer);
}

void VTServer::clearLztPause()
{
    // Held across the fields and the stored setting, so that enterPause, which reads pausedByUser
    // under the same mutex, does not see a half-cleared pause.
    std::lock_guard lock(m_lztPause.mutex);
    KYV_LOG(LOG_DEBUG, "lzt: clearing user pause");
    m_lztPause.resumeTime = 0;
    m_lztPause.pausedByUser = false;
    VTSettings::deleteSetting("lztResumeTime");
    sendLztStatus(false);
}

std::string VTServer::primaryIp()
{
    return m_interfaceParams->primaryIP();
}

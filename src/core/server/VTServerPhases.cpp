// The server's side of the phase machine: the step table, and the test that
// holds the machine while the connection's back-end work is still running.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/CrashHandler.h"
#include "core/server/SocketMessages.h"
#include "corelib/VTNetworking.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"

// Raises the trigger and blocks the calling thread until the request has been worked off and the
// trigger is back at 0. Raising must come first, or the wait would find 0 and return at once.
void VTServer::fireAndWait(ApiId id)
{
    trigger(id).set(1);
    trigger(id).waitUntil(100, 0);
}

// A recent enough result costs neither a request nor a wait: ServerName with 3600 is fetched again
// only when its stamp is over an hour old.
void VTServer::fireAndWaitIfOlder(ApiId id, int64_t seconds)
{
    if (trigger(id).isOlderThan(seconds))
        fireAndWait(id);
}

void VTServer::resetConnectStamps()
{
    for (ApiId id : m_connectResetApis)
        trigger(id).resetTime();
}

// Entries are indexed by phase and step, and each returns the phase and step to run next. Most
// capture this, so the server must outlive the table's use.
KYVPhaseMachine::StepTable VTServer::buildStepTable()
{
    using Result = KYVPhaseMachine::StepResult;
    KYVPhaseMachine::StepTable table;
    table[Startup][0] = [this] {
        fireAndWait(ServerName);
        return Result{Startup, 1};
    };
    table[Startup][1] = [this] {
        // Raised together, but just Certificate is waited for; Subscription follows it, and the
        // others may still be running when startup goes on.
        for (ApiId id : {Home, Identity, UploadCrashes, Certificate})
            trigger(id).set(1);
        trigger(Certificate).waitUntil(100, 0);
        trigger(Subscription).set(1);
        return Result{Startup, 2};
    };
    table[Startup][2] = [this] { return startupDecision(); };
    table[Connecting][0] = [this] {
        stopWatchingNetworkEvents();
        fireAndWaitIfOlder(ServerName, 3600);
        return Result{Connecting, 1};
    };
    table[Connecting][1] = [this] {
        refreshBeforeConnecting();
        return Result{Connecting, 2};
    };
    table[Connecting][2] = [this] {
        // The lowest bit of m_vpnModes decides: 1 and 3 fetch WireGuard, 0 and 2 fetch Ovpn. The
        // fetch is waited for, so it ends before step 3 connects.
        fireAndWaitIfOlder((m_vpnModes & 1) ? WireGuard : Ovpn, 10);
        if (trigger(Subscription).isOlderThan(60))
            trigger(Subscription).set(1);
        return Result{Connecting, 3};
    };
    table[Connecting][3] = [this] {
        if (connectToVPN())
            return Result{Connected, 0};
        // The next round fetches fresh connection data before it tries again.
        resetConnectStamps();
        return Result{Connecting, 0};
    };
    // Runs once on entering the phase; afterwards steps 1 and 2 alternate until something outside
    // the table changes the phase.
    table[Connected][0] = [this] {
        KYV_LOG(LOG_DEBUG, "PHASE Callback: connected 0");
        m_justConnected = true;
        if (m_vpnConn)
            m_vpnConn->clearFailureFlags();
        m_connectedPhaseAlive = true;
        // The tunnel settles before the policy is asked for again.
        m_delayNextHome = true;
        for (ApiId id : {Update, Home, TunnelWfp})
            trigger(id).set(1);
        return Result{Connected, 1};
    };
    table[Connected][1] = [this] {
        m_connectedPhaseAlive = true;
        // Cleared before the wait so that an old request to cut it short does not end this one;
        // finishDisconnecting raises the flag after it has set a new phase.
        m_stopWaitingAMinute = false;
        fireAndWait(WaitAMinute);
        return Result{Connected, 2};
    };
    table[Connected][2] = [this] {
        startWatchingNetworkEvents();
        // connectToVPN turned the prompt off; it comes back after the first wait in the connected
        // phase, together with the event watch that Connecting stops.
        VTNetworking::setNewNetworkPrompt(true);
        KYV_LOG(LOG_INFO, "Starting connected phase over");
        return Result{Connected, 1};
    };
    table[Paused][0] = [this] {
        enterPause();
        return Result{Paused, 1};
    };
    table[Paused][1] = [this] {
        m_stopWaitingAMinute = false;
        m_pausedPhaseAlive = true;
        fireAndWait(WaitAMinute);
        return Result{Paused, 2};
    };
    table[Paused][2] = [] {
        KYV_LOG(LOG_INFO, "Starting paused phase over");
        return Result{Paused, 1};
    };
    return table;
}

// The pause test comes first, so a tunnel that is still up does not lead to Connected when the
// core should be paused; the Paused phase then takes it down.
KYVPhaseMachine::StepResult VTServer::startupDecision()
{
    if (shouldBePaused()) {
        KYV_LOG(LOG_DEBUG, "should be paused, not going to connected phase");
        return {Paused, 0};
    }
    // The tunnel survived a restart of the service.
    if (m_vpnConn && m_vpnConn->getVpnState() == VpnConnected)
        return {Connected, 0};
    KYV_LOG(LOG_INFO,
            "Switching to connecting phase because we are done with startup phase and gui hasn't told us to stop.");
    return {Connecting, 0};
}

// LanZeroTrust and Certificate are waited for, so connecting goes on with their requests finished.
// Home, Analyzers and VitalSigns are raised and left to run. The age limits keep quick retries
// from repeating fresh requests.
void VTServer::refreshBeforeConnecting()
{
    if (VTSettings::getSetting("callingInOrbitalStrike") == "1") {
        // Reset first, so that the next start does not crash again.
        VTSettings::saveSetting("callingInOrbitalStrike", "0");
        CrashHandler::raiseTestCrash();
    }
    if (trigger(Home).isOlderThan(10))
        trigger(Home).set(1);
    if (trigger(LanZeroTrust).isOlderThan(10)) {
        trigger(LanZeroTrust).set(1);
        KYV_LOG(LOG_DEBUG, "waiting for LZT data to update");
        trigger(LanZeroTrust).waitUntil(100, 0);
    }
    fireAndWaitIfOlder(Certificate, 300);
    if (trigger(Analyzers).isOlderThan(10)) {
        KYV_LOG(LOG_DEBUG, "triggering analyzers");
        trigger(Analyzers).set(1);
    }
    if (trigger(VitalSigns).isOlderThan(10)) {
        KYV_LOG(LOG_DEBUG, "triggering vitalSigns");
        trigger(VitalSigns).set(1);
    }
}

void VTServer::enterPause()
{
    KYV_LOG(LOG_DEBUG, "PHASE Callback: paused 0");
    // The logout completes before disconnectFromVPN is called. Its parts are written out instead
    // of using fireAndWait, so that front ends hear of auth level 1 before the wait.
    if (m_vpnLogout) {
        KYV_LOG(LOG_INFO, "entering pause state, logging out");
        trigger(Logout).set(1);
        notifyGUI(notifyAuthLevelChanged, 1, "");
        trigger(Logout).waitUntil(100, 0);
        KYV_LOG(LOG_INFO, "done logging out");
    }
    const VpnState state = disconnectFromVPN();
    // IPv6 stays off only if lzt is enabled and the user has not paused it. With lzt disabled, or
    // enabled but paused by the user, false is queued, which asks for IPv6 to be enabled.
    bool lztKeepsIpv6Off = false;
    if (m_lztEnabled) {
        std::lock_guard lock(m_lztPause.mutex);
        lztKeepsIpv6Off = !m_lztPause.pausedByUser;
    }
    if (!lztKeepsIpv6Off) {
        KYV_LOG(LOG_DEBUG, "paused phase and lzt is not enforcing, enabling ipv6");
        queueIpv6Request(false);
    }
    notifyGUI(notifyStateChanged, state, nullptr);
}

void VTServer::queueIpv6Request(bool disable)
{
    {
        std::lock_guard lock(m_ipv6QueueMutex);
        m_ipv6Requests.push_back(disable);
    }
    // Woken after the request is in the queue and the lock released, so the reader finds the entry
    // and is not held up by this thread.
    m_ipv6Wake.set(1);
}

void VTServer::registerPhaseSteps()
{
    m_phaseMachine.registerSteps(buildStepTable());
    m_phaseMachine.registerOnPhaseChange([this] { ensureCleanedUp(); });
    // The wait reads the triggers' values, and the hooks below wake the machine when an awaited
    // one is lowered, so the two have to cover the same ids.
    m_phaseMachine.registerWaitForApis(
        KYVPhaseMachine::makePendingApiWait([this](int id) { return trigger(static_cast<ApiId>(id)).get(); }));
    // The machine's next pass follows the end of the work it waits for.
    for (int id : KYVPhaseMachine::awaitedApis())
        trigger(static_cast<ApiId>(id)).setLoweredHook([this] { m_phaseMachine.wakePass(); });
}

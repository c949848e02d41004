// The server's guards around the connection: the network-change watcher,
// the phase watchdog, the primary-adapter cycle after a disconnect, and the
// gateway's MAC address.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/protection/GatewayMacLookup.h"
#include "core/protection/NetworkChangeWatcher.h"
#include "core/protection/PhaseWatchdog.h"
#include "core/protection/PrimaryAdapterCycle.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTNetworking.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_watchdogTickMs{100};

} // namespace

void VTServer::setWatchdogTickMs(int milliseconds)
{
    g_watchdogTickMs = milliseconds;
}

bool VTServer::waitForNetworkChangeEvent(int timeoutMs)
{
    return NetworkChangeWatcher::waitForNetworkChangeEvent(timeoutMs);
}

void VTServer::watchNetworkAdapters()
{
    NetworkChangeWatcher::Hooks hooks;
    hooks.exiting = [] { return isExiting(); };
    hooks.watching = [this] { return m_watchingNetworkEvents.load(); };
    hooks.restUntilWatching = [this] {
        NetworkChangeWatcher::restUntilWatching([this] { return m_watchingNetworkEvents.load(); });
    };
    hooks.waitForChange = [](int timeoutMs) { return waitForNetworkChangeEvent(timeoutMs); };
    hooks.stopWatching = [this] { stopWatchingNetworkEvents(); };
    hooks.reconnect = [this] { reconnectVPN(); };
    NetworkChangeWatcher(std::move(hooks)).run();
}

void VTServer::phaseWatchdog()
{
    PhaseWatchdog::Hooks hooks;
    hooks.exiting = [] { return isExiting(); };
    hooks.tick = [this] {
        const std::chrono::milliseconds tick(g_watchdogTickMs.load());
        if (tick.count() <= 0)
            waitForExit(tick);
        else
            m_phaseMachine.waitForPhaseChange(tick);
    };
    hooks.rest = [this](int ticks) {
        const std::chrono::milliseconds tick(g_watchdogTickMs.load());
        // A test's tick of no length: the rest takes no time either.
        if (tick.count() <= 0)
            return ticks;
        return static_cast<int>(m_phaseMachine.waitForPhaseChange(tick * ticks) / tick);
    };
    hooks.currentPhase = [this] { return m_phaseMachine.getPhase(); };
    hooks.phaseName = [this] { return m_phaseMachine.phaseName(); };
    hooks.vpnConnected = [this] { return m_vpnConn && m_vpnConn->getVpnState() == VpnConnected; };
    hooks.takeVpnStateSent = [this] { return m_vpnStateSent.exchange(false); };
    hooks.takeConnectedAlive = [this] { return m_connectedPhaseAlive.exchange(false); };
    hooks.takePausedAlive = [this] { return m_pausedPhaseAlive.exchange(false); };
    hooks.sendVpnState = [this] { sendVpnState(); };
    hooks.phaseMoved = [this] {
        // A tunnel that came up goes the way of the connection's own report,
        // so that its connect time and filters are in place before the
        // front ends hear of it.
        const bool connected = m_vpnConn && !m_phaseMachine.isPaused() && m_vpnConn->doneParsingOvpnLog() &&
            m_vpnConn->getVpnState() == VpnConnected;
        if (connected)
            onVpnNotification(notifyStateChanged, VpnConnected, m_vpnConn->isIPSec() ? "1" : "");
        else if (m_phaseMachine.isConnecting())
            // The connect is under way, whatever the last tunnel's end was.
            notifyGUI(notifyStateChanged, VpnConnecting, nullptr);
        else
            sendVpnState();
    };
    // The shutdown joins this thread, so it runs on one of its own.
    hooks.startShutdown = [] { std::thread([] { cleanup(60); }).detach(); };
    PhaseWatchdog(std::move(hooks)).run();
}

void VTServer::cyclePrimaryAdapter()
{
    PrimaryAdapterCycle(PrimaryAdapterCycle::Hooks{}).run(m_devOverrides.wipeRoutesOnDisconnect());
}

std::string VTServer::lookupGatewayMac(const std::string& gateway)
{
    return GatewayMacLookup().lookup(gateway);
}

std::string VTServer::getRouterMacAddress()
{
    int ifIndex = 0;
    const std::string gateway = VTNetworking::getDefaultGateway(ifIndex);
    if (gateway.empty()) {
        KYV_LOG(LOG_ERROR, "getRouterMacAddress: Gateway ip address is empty, unable to calculate router mac address");
        return "";
    }
    KYV_LOG(LOG_INFO, "getRouterMacAddress: Calculated gateway ip from routing table as " + gateway);
    return lookupGatewayMac(gateway);
}

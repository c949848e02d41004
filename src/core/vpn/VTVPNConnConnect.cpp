// The connect: the tunnel types in their fixed order, WireGuard, OpenVPN,
// then IPsec, with the restriction, the home policy's modes, the path choice
// and the failure counters.
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"

#include <cctype>
#include <cstdlib>

namespace {

// Makes one attempt at a connection, moving from one tunnel type to the next until one is up, and
// spaces out the attempts that fail. connectToVPN wraps tryTunnels and decides whether the
// caller's next try has to wait. tryTunnels first resets the shared state and waits for an earlier
// OpenVPN stop, since every later stage reads those flags. Another thread's disconnect reaches it
// through m_bPausing and m_bConnCancel, which are looked at between steps. The failure counters
// outlive a single call and steer the choice of type in the next one.
constexpr int kWireguardBit = 1;
constexpr int kOpenVpnBit = 2;
constexpr int kIpsecBit = 4;
// Measured from the start of the port loop, not per request. A failure after 40 seconds still
// leads on to OpenVPN; one after 131 seconds ends the whole attempt.
constexpr double kAgentGiveUpSeconds = 130.0;

// The steady clock keeps elapsed times right when the system time is changed during a connect.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// True means that no further attempt is wanted. That is usually a live tunnel, but tryTunnels also
// returns true when the process is exiting, so callers must not take it as proof of a connection.
bool VTVPNConn::connectToVPN(const ServerRecord& server, const std::string& primaryIp)
{
    const int managementPort = m_mgmtPort;
    const bool up = tryTunnels(server, primaryIp);
    if (up)
        return true;
    // openvpn found its management port taken and the port has moved on:
    // the next attempt has what this one lacked, so it need not wait.
    if (m_mgmtPort != managementPort) {
        KYV_LOG(LOG_INFO, "connectToVPN: the management port moved on, trying again now");
        return false;
    }
    paceFailedConnect(server);
    return false;
}

// A failed type normally falls through to the next one. The early false returns (no gateway,
// pausing, no owner, unreadable profile, an agent that took too long) end the attempt without
// trying the remaining types.
bool VTVPNConn::tryTunnels(const ServerRecord& server, const std::string& primaryIp)
{
    KYV_LOG(LOG_INFO, "VPN: Trying to connect to VPN server: " + server.host);
    {
        std::lock_guard lock(m_serversMutex);
        // Later stages work from this set: rememberServer takes its first entry and the IPsec loop
        // walks a copy. Clearing the connected host makes connectedServer() work the address out
        // again instead of returning the previous connection's.
        m_servers.clear();
        m_servers.insert(server);
        m_connectedServer.host.clear();
    }
    {
        std::unique_lock lock(m_stateLock);
        m_ovpnState = VpnConnecting;
    }
    notify(VpnNotify::kState, VpnConnecting);
    setStatusWord(StatusConnecting);
    m_connectedCond.set(0);
    // An earlier disconnect() leaves both flags set. Left that way, the agent's connect would
    // refuse to start and the port loop would return at once.
    m_bConnCancel = false;
    m_bPausing = false;

    // A stop still in progress must finish before new state is built. It is polled every half
    // second, and shutdown returns true so that connectToVPN does not pace a retry.
    while (m_bOvpnStopping) {
        if (isExiting()) {
            KYV_LOG(LOG_DEBUG, "aborting connect, shutdown is set");
            return true;
        }
        KYV_LOG(LOG_DEBUG, "Waiting for stopping thread to finish");
        waitForExit(std::chrono::milliseconds(500));
    }

    m_bDoneAddingRoutes = false;
    checkIPSecAdapter(false);

    // Taken before any tunnel exists, as the reference for the adapter check after an agent
    // connect.
    const int startInterface = VTNetworking::getDefaultRouteInterfaceIndex();
    int gatewayIfIndex = -1;
    const std::string gateway = VTNetworking::getDefaultGateway(gatewayIfIndex);
    if (gateway.empty()) {
        KYV_LOG(LOG_ERROR, "connectToVPN: Unable to determine gateway ip to add routes manually.");
        return false;
    }
    {
        std::lock_guard lock(m_routesMutex);
        m_gatewayIp = gateway;
    }
    m_gatewayIfIndex = gatewayIfIndex;
    KYV_LOG(LOG_DEBUG, "connectToVpn: Gateway ip address is " + gateway);

    const auto rememberServer = [this] {
        std::lock_guard lock(m_serversMutex);
        if (m_servers.empty())
            KYV_LOG(LOG_ERROR, "connectToVPN: connected but no servers found");
        else
            m_connectedServer = *m_servers.begin();
    };

    // WireGuard.
    const int restrict = m_vpnRestrict;
    // A set bit in restrict permits a type: 6 (2 + 4) skips WireGuard and leaves OpenVPN and
    // IPsec. WireGuard alone must also be enabled in m_vpnModes and needs Windows 10. The value
    // was read once, so all stages judge by the same restriction.
    if (!(m_vpnModes & kWireguardBit) || !isWindows10OrLater() || !(restrict & kWireguardBit)) {
        if (restrict & kWireguardBit)
            KYV_LOG(LOG_DEBUG, "connectToVPN: Skipping wireguard since it's disabled for this device or OS not supported");
        else
            KYV_LOG(LOG_DEBUG, "connectToVPN: Skipping wireguard because of vpnRestrict");
    } else {
        const bool agentUsable = VTSettings::isKyvAgentV2Enabled();
        const bool forceLegacy = VTSettings::isForceLegacyWireguard();
        bool tryWireguard = true;
        // Three outcomes: the forced legacy setting wins even when the agent is reachable, a
        // usable agent is chosen otherwise, and with neither WireGuard is skipped for this
        // attempt.
        m_bUseAgentWireguard = true;
        if (forceLegacy) {
            KYV_LOG(LOG_DEBUG, "connectToVPN: force wireguard sentrel");
            m_bUseAgentWireguard = false;
        } else if (!agentUsable) {
            KYV_LOG(LOG_DEBUG, "connectToVPN: Skipping wireguard because of quellix comms are down");
            m_bUseAgentWireguard = false;
            tryWireguard = false;
        }
        if (tryWireguard) {
            // Set before connecting, because disconnect() picks its teardown by this type and may
            // be called while the connect is still running.
            m_connectionType = VpnType::WireGuard;
            const double start = monotonicSeconds();
            std::vector<std::string> ports;
            {
                std::lock_guard lock(m_wireguardPortsMutex);
                // Copied so that the mutex is not held through connects that can take many
                // seconds.
                ports = m_wireguardPorts;
            }
            const bool agent = m_bUseAgentWireguard;
            for (const std::string& portText : ports) {
                if (m_bPausing) {
                    KYV_LOG(LOG_DEBUG, "connectToVPN: Not trying wireguard because we are pausing");
                    return false;
                }
                char* end = nullptr;
                const long port = std::strtol(portText.c_str(), &end, 10);
                // strtol alone would accept leading blanks and signs. Here "" and "+443" are
                // skipped, while "443x" still passes as 443. The cast is needed because isdigit is
                // undefined for negative char values.
                if (end == portText.c_str() || !std::isdigit(static_cast<unsigned char>(portText.c_str()[0]))) {
                    KYV_LOG(LOG_WARN, "connectToVPN: skipping wireguard port that is not a number: " + portText);
                    continue;
                }
                if (connectToWireguardServer(static_cast<int>(port), primaryIp)) {
                    KYV_LOG(LOG_DEBUG, "connectToVPN: wireguard connected on port " + portText);
                    rememberServer();
                    m_completeFailureCount = 0;
                    if (!agent)
                        return true;
                    if (!VTSettings::getSetting("veltoDebugSleep").empty()) {
                        KYV_LOG(LOG_DEBUG, "connectToVPN: sleeping to allow testing");
                        // Cleared before the wait, so the setting delays one connect and not the
                        // following ones.
                        VTSettings::saveSetting("veltoDebugSleep", "");
                        waitForExit(std::chrono::seconds(10));
                    }
                    const int nowInterface = VTNetworking::getDefaultRouteInterfaceIndex();
                    // An unchanged default route interface means the network under the tunnel is
                    // still the one it was started on. If it went from 12 to 7, say, the tunnel is
                    // taken down and the next port is tried.
                    if (nowInterface == startInterface) {
                        if (m_owner)
                            m_owner->startWatchingNetworkEvents();
                        return true;
                    }
                    KYV_LOG(LOG_INFO, "connectToVPN: adapter changed while connecting - failing: before: " + std::to_string(startInterface) + " after: " + std::to_string(nowInterface));
                    // Taken down here: not a tunnel the statistics may find lost.
                    m_agentTunnelUp = false;
                    kyvAgentV2WireguardDisconnect();
                    continue;
                }
                KYV_LOG(LOG_DEBUG, "connectToVPN: Wireguard failed to connect on port: " + portText);
                m_wireguardState = VpnConnectionFailed;
                setStatusWord(StatusDisconnected);
                m_connectedCond.set(0);
                stopWireGuard();
                // The legacy client goes on to its next port. A failed agent connect is not
                // repeated for the other ports; it leaves the loop for OpenVPN unless the time
                // limit has passed.
                if (!agent)
                    continue;
                if (monotonicSeconds() - start > kAgentGiveUpSeconds) {
                    KYV_LOG(LOG_DEBUG, "connectToVPN: Wireguard failed to connect long interruption");
                    return false;
                }
                break;
            }
            KYV_LOG(LOG_DEBUG, "connectToVPN: Launching wireguard failed, trying ovpn config next");
            // Without ports the loop never ran, so nothing in it has told the agent to drop a
            // tunnel it may still hold.
            if (agent && ports.empty()) {
                KYV_LOG(LOG_DEBUG, "connectToVPN: Disconnecting wireguard in Quellix to be safe (ports are zero)");
                kyvAgentV2WireguardDisconnect();
            }
        }
    }

    // OpenVPN.
    if (!(restrict & kOpenVpnBit)) {
        KYV_LOG(LOG_DEBUG, "connectToVPN: Skipping OVPN because of vpnRestrict");
    } else {
        if (!m_owner) {
            KYV_LOG(LOG_WARN, "connectToVPN: Not asking VTServer to request ovpnfile api since we are not initialized");
            return false;
        }
        // A failed WireGuard try left the status word at disconnected.
        setStatusWord(StatusConnecting);
        // A refused refresh is not fatal; whether a usable profile exists is decided by
        // readOvpnContents below.
        if (!m_owner->requestOvpnRefresh())
            KYV_LOG(LOG_WARN, "connectToVPN: VTServer was unable to get ovpnfile or debounced");
        if (VTProcess::getProcessId("kyvvpn.exe")) {
            // A process left from an earlier connection is stopped before a new one starts. The
            // routes mutex is taken before the process mutex; code that takes both in the opposite
            // order could deadlock with this.
            std::lock_guard routes(m_routesMutex);
            std::lock_guard process(m_ovpnProcessMutex);
            stopOpenVpnProcess();
        }
        if (!readOvpnContents()) {
            notify(VpnNotify::kState, VpnConnectionFailed);
            return false;
        }
        KYV_LOG(LOG_INFO, "connectToVPN: ipsec failure count: " + std::to_string(m_ipsecFailureCount.load()));
        // Repeated IPsec failures give OpenVPN a new chance by zeroing its fatal error count. The
        // first time, m_completeFailureCount goes from 0 to 1 and nothing is shown; the second
        // time it reaches 2 and the support screen is requested. A successful connect sets it back
        // to 0.
        if (m_ipsecFailureCount > 1) {
            KYV_LOG(LOG_INFO, "connectToVPN: complete failure count: " + std::to_string(m_completeFailureCount.load()));
            KYV_LOG(LOG_WARN, "connectToVPN: IPSEC failed 3 times, switching back to openvpn.");
            m_ovpnFatalErrorCount = 0;
            m_ipsecFailureCount = 0;
            if (++m_completeFailureCount > 1) {
                KYV_LOG(LOG_ERROR, "connectToVPN: Unable to connect with openvpn or ipsec twice, notifying gui to show support screen");
                notify(VpnNotify::kSupportScreen, VpnNotify::kSupportScreenValue);
            }
        }
        becomeOpenVpn();
        // With two fatal errors counted, OpenVPN is passed over and control goes straight to
        // IPsec.
        if (m_ovpnFatalErrorCount < 2 && connectToOpenVpn(kOvpnProfile)) {
            rememberServer();
            if (!m_bDevMode)
                deleteProfile();
            KYV_LOG(LOG_DEBUG, "connectToVPN: **** ovpn connected");
            m_completeFailureCount = 0;
            return true;
        }
    }

    // IPsec.
    if (m_bPausing) {
        KYV_LOG(LOG_DEBUG, "connectToVPN: Not trying ipsec as fallback because we are pausing");
        return false;
    }
    // IPsec must not start while a cancellation is still being cleaned up, so this waits for the
    // flag to clear, or for shutdown.
    while (m_bConnCancel) {
        if (isExiting()) {
            KYV_LOG(LOG_DEBUG, "connectToVPN: aborting connect, shutdown is set");
            return true;
        }
        KYV_LOG(LOG_DEBUG, "connectToVPN: Waiting for openvpn to clean up before trying ipsec");
        waitForExit(std::chrono::seconds(1));
    }
    // Set even when IPsec is then skipped, so from here on disconnect() takes the IPsec branch.
    m_connectionType = VpnType::IPsec;
    if (!(restrict & kIpsecBit)) {
        KYV_LOG(LOG_DEBUG, "connectToVPN: Skipping IPSec because of vpnRestrict");
    } else if (!m_bIpsecDisabled) {
        std::set<ServerRecord> servers;
        {
            std::lock_guard lock(m_serversMutex);
            // The loop uses a copy because a connection try is too long to hold the mutex.
            servers = m_servers;
        }
        for (const ServerRecord& candidate : servers) {
            KYV_LOG(LOG_DEBUG, "connectToVPN: **** Trying to connect to primary server via IPSec: " + candidate.host);
            if (tryIPSecServer(candidate)) {
                {
                    std::lock_guard lock(m_serversMutex);
                    m_connectedServer = candidate;
                }
                if (!m_bDevMode)
                    deleteProfile();
                m_completeFailureCount = 0;
                return true;
            }
        }
    }

    // All permitted types have failed. Zeroing the fatal error count lets the next attempt try
    // OpenVPN again, and deleting the profile keeps it from reusing this one.
    notify(VpnNotify::kState, VpnConnectionFailed);
    m_ovpnFatalErrorCount = 0;
    const int deleted = deleteProfile();
    KYV_LOG(LOG_DEBUG, "Result of deleting primary .ovpn file after failing to connect to it " + std::to_string(deleted));
    return false;
}

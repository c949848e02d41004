// The server's side of the network protection: LAN zero trust enforcement
// and its stop thread, the tunnel policy's filter sets and the IPv6 thread.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/vpn/VTVPNConn.h"
#include "core/protection/Ipv6Bindings.h"
#include "core/protection/TunnelFirewall.h"

#include <mutex>
#include <optional>

bool VTServer::isLztPausedByUser()
{
    std::lock_guard lock(m_lztPause.mutex);
    return m_lztPause.pausedByUser;
}

// A Connected notification after a user's pause must not bring the
// filters and routes back; a stop has emptied the policy already.
void VTServer::addZeroTrustFirewallRules()
{
    if (isLztPausedByUser()) {
        KYV_LOG(LOG_INFO, "FIREWALL: lzt is paused by user, not adding zero trust rules");
        return;
    }
    std::optional<VpnType> connection;
    if (m_vpnConn)
        connection = m_vpnConn->getConnectionType();
    m_lztEnforcer.apply(m_lztPolicy, connection);
}

void VTServer::removeLZTRoutes()
{
    m_lztEnforcer.removeRoutes();
}

void VTServer::stopLztThread()
{
    Conditional& stop = trigger(StopLzt);
    while (!isExiting()) {
        stop.waitUntil(100, 1);
        if (isExiting())
            break;
        if (stop.get() == 0)
            continue;
        setLZT(false);
        m_lztEnforcer.withdraw();
        stop.updateTime();
        stop.set(0);
    }
    // A pause still waiting for this thread is released.
    stop.set(0);
}

void VTServer::addTunnelFirewallRules()
{
    TunnelFirewall::replaceTunnelFirewallRules(m_tunnelPolicy);
}

void VTServer::ipv6StateChangeThread()
{
    KYV_LOG(LOG_DEBUG, "Hello: ipv6StateChangeThread");
    Ipv6Bindings bindings(*m_settingsDb);
    bindings.restore();
    while (!isExiting()) {
        m_ipv6Wake.waitUntil(100, 1);
        m_ipv6Wake.set(0);
        if (isExiting())
            break;
        for (;;) {
            bool disable = false;
            {
                std::lock_guard lock(m_ipv6QueueMutex);
                if (m_ipv6Requests.empty())
                    break;
                disable = m_ipv6Requests.front();
                m_ipv6Requests.pop_front();
            }
            if (disable)
                bindings.disable();
            else
                bindings.reenable();
        }
    }
    // The service's clean-up joins this thread, so stopping the service
    // gives IPv6 back.
    bindings.exitPass();
}

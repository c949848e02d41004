// The connect and the WireGuard back end for the test core program, whose
// tunnels always come up: linked in place of the product's, they let the
// phase machine reach the Connected phase on a machine without tunnels or a
// default route. Everything else is the product's connection object, which
// delivers the states from its notification thread as ever.
#include "core/vpn/VTVPNConn.h"

#ifdef KYV_TESTCONN_QUIET
#include "core/server/VTServer.h"

namespace {

// The quiet variant's back end reports Connected to no one, as the agent's
// does; and with the watchdog's period an hour long, only the move of the
// phase can tell the front ends in a test's time.
const bool g_hourLongWatchdogTicks = (VTServer::setWatchdogTickMs(3600 * 1000), true);

} // namespace
#endif

bool VTVPNConn::connectToVPN(const ServerRecord& server, const std::string& primaryIp)
{
    {
        std::lock_guard lock(m_serversMutex);
        m_servers = {server};
        m_connectedServer.host.clear();
    }
    notify(VpnNotify::kState, VpnConnecting);
    m_bConnCancel = false;
    m_bPausing = false;
    m_connectionType = VpnType::WireGuard;
    m_bUseAgentWireguard = true;
    if (!connectToWireguardServer(server.port, primaryIp))
        return false;
    std::lock_guard lock(m_serversMutex);
    m_connectedServer = server;
    return true;
}

bool VTVPNConn::connectToWireguardServer(int, const std::string&)
{
    m_wireguardState = VpnConnected;
    m_connectedCond.set(1);
#ifndef KYV_TESTCONN_QUIET
    notify(VpnNotify::kState, VpnConnected);
#endif
    return true;
}

void VTVPNConn::stopWireGuard()
{
    m_wireguardState = VpnDisconnected;
    notify(VpnNotify::kState, VpnDisconnected);
}

bool VTVPNConn::kyvAgentV2WireguardDisconnect()
{
    return true;
}

void VTVPNConn::wgStats()
{
    waitForQuit();
}

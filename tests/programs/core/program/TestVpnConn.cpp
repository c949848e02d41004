// The connect and the WireGuard back end for the test core program, whose
// tunnels always come up: linked in place of the product's, they let the
// phase machine reach the Connected phase on a machine without tunnels or a
// default route. Everything else is the product's connection object, which
// delivers the states from its notification thread as ever.
#include "core/vpn/VTVPNConn.h"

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
    notify(VpnNotify::kState, VpnConnected);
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

// Interim: the WireGuard back end of the connection object, until it is
// built. No WireGuard tunnel can come up; each call says so.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

bool VTVPNConn::connectToWireguardServer(int port, const std::string&)
{
    KYV_LOG(LOG_ERROR, "connectToWireguardServer: the WireGuard back end is not built yet, cannot connect on port " + std::to_string(port));
    return false;
}

void VTVPNConn::stopWireGuard()
{
    KYV_LOG(LOG_DEBUG, "stopWireGuard: the WireGuard back end is not built yet, no tunnel to stop");
    m_wireguardState = VpnDisconnected;
}

void VTVPNConn::kyvAgentV2WireguardDisconnect()
{
    KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardDisconnect: the WireGuard back end is not built yet, the agent is not asked");
}

void VTVPNConn::wgStats()
{
    waitForQuit();
}

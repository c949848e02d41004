// Interim: the OpenVPN back end of the connection object, until it is
// built. No OpenVPN is started, found or adopted; each call says so.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

namespace {

void notBuilt(const char* operation)
{
    KYV_LOG(LOG_DEBUG, std::string(operation) + ": the OpenVPN back end is not built yet");
}

} // namespace

bool VTVPNConn::connectManagementSocket(bool)
{
    notBuilt("connectManagementSocket");
    return false;
}

bool VTVPNConn::GetOVPNConnState()
{
    notBuilt("GetOVPNConnState");
    return false;
}

void VTVPNConn::shutdownOpenVpn()
{
    notBuilt("shutdownOpenVpn");
}

void VTVPNConn::stopOpenVpnProcess()
{
    notBuilt("stopOpenVpnProcess");
}

bool VTVPNConn::readOvpnContents()
{
    KYV_LOG(LOG_ERROR, "readOvpnContents: the OpenVPN back end is not built yet, no profile read");
    return false;
}

bool VTVPNConn::connectToOpenVpn(const std::string&)
{
    KYV_LOG(LOG_ERROR, "connectToOpenVpn: the OpenVPN back end is not built yet, cannot connect");
    return false;
}

void VTVPNConn::cleanupAfterOpenVpnStop()
{
    notBuilt("cleanupAfterOpenVpnStop");
    setOvpnState(VpnDisconnected);
}

void VTVPNConn::removeTunAdapter(bool)
{
    notBuilt("removeTunAdapter");
}

void VTVPNConn::ensureOpenVpnNotRunning()
{
    notBuilt("ensureOpenVpnNotRunning");
}

void VTVPNConn::deleteOpenVpnFiles()
{
    notBuilt("deleteOpenVpnFiles");
}

bool VTVPNConn::ensureWintunAdapter()
{
    notBuilt("ensureWintunAdapter");
    return false;
}

void VTVPNConn::mgmtMonitorThread()
{
    waitForQuit();
}

void VTVPNConn::sigtermThread()
{
    waitForQuit();
}

// Interim: the parts of the OpenVPN back end that are not built yet (the
// log monitor and the Wintun adapter). No adapter is made, so no OpenVPN
// is launched; each call says so.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

namespace {

void notBuilt(const char* operation)
{
    KYV_LOG(LOG_DEBUG, std::string(operation) + ": not built yet");
}

} // namespace

void VTVPNConn::checkOvpnLogForErrors()
{
    notBuilt("checkOvpnLogForErrors");
}

void VTVPNConn::removeTunAdapter(bool)
{
    notBuilt("removeTunAdapter");
}

bool VTVPNConn::ensureWintunAdapter()
{
    KYV_LOG(LOG_ERROR, "ensureWintunAdapter: the Wintun adapter is not built yet, no adapter for OpenVPN");
    return false;
}

std::vector<std::string> VTVPNConn::duplicateWinTuns()
{
    notBuilt("duplicateWinTuns");
    return {};
}

void VTVPNConn::deleteWintunAdapter(bool, const std::string&)
{
    notBuilt("deleteWintunAdapter");
}

void VTVPNConn::logMonitorThread()
{
    waitForQuit();
}

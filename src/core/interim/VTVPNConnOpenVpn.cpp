// Interim: the OpenVPN log monitor, until it is built. No log is read;
// each call says so.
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

void VTVPNConn::logMonitorThread()
{
    waitForQuit();
}

// Interim: the dial side of the IPsec back end, until it is built. No
// certificate is installed and no remote-access connection is dialled; each
// call says so.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

namespace {

void notBuilt(const char* operation)
{
    KYV_LOG(LOG_DEBUG, std::string(operation) + ": the IPsec dial is not built yet");
}

} // namespace

void VTVPNConn::checkIPSecAdapter(bool)
{
    notBuilt("checkIPSecAdapter");
}

bool VTVPNConn::tryIPSecServer(const ServerRecord& server)
{
    KYV_LOG(LOG_ERROR, "tryIPSecServer: the IPsec dial is not built yet, cannot dial " + server.host);
    return false;
}

void VTVPNConn::ipsecStatsThread()
{
    waitForQuit();
}

void VTVPNConn::ipsecStateThread()
{
    waitForQuit();
}

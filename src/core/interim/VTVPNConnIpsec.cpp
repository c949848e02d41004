// Interim: the IPsec back end of the connection object, until it is built.
// No phone-book entry, certificate or remote-access connection is made or
// found; each call says so.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

namespace {

void notBuilt(const char* operation)
{
    KYV_LOG(LOG_DEBUG, std::string(operation) + ": the IPsec back end is not built yet");
}

} // namespace

bool VTVPNConn::hasIPSecConnection()
{
    notBuilt("hasIPSecConnection");
    return false;
}

void VTVPNConn::removeVPNConnection(bool)
{
    notBuilt("removeVPNConnection");
}

void VTVPNConn::removeVPNCACert()
{
    notBuilt("removeVPNCACert");
}

void VTVPNConn::removeCACert()
{
    notBuilt("removeCACert");
}

void VTVPNConn::checkIPSecAdapter(bool)
{
    notBuilt("checkIPSecAdapter");
}

bool VTVPNConn::tryIPSecServer(const ServerRecord& server)
{
    KYV_LOG(LOG_ERROR, "tryIPSecServer: the IPsec back end is not built yet, cannot dial " + server.host);
    return false;
}

int VTVPNConn::readIpsecEntryServer(std::string& address)
{
    notBuilt("readIpsecEntryServer");
    address.clear();
    // ERROR_CANNOT_FIND_PHONEBOOK_ENTRY: there is no entry to read.
    return 623;
}

void VTVPNConn::ipsecStatsThread()
{
    waitForQuit();
}

void VTVPNConn::ipsecStateThread()
{
    waitForQuit();
}

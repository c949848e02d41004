// Interim: the OpenVPN profile file belongs to the network protection,
// which is not built yet; the profile stays in m_ovpnProfile.
#include "core/server/VTServer.h"

#include "common/KYVLogger.h"

void VTServer::writeOvpn()
{
    KYV_LOG(LOG_WARN, "writeOvpn: not available yet, no profile file written");
}

// The OpenVPN profile file written from the back end's profile text.
#include "core/server/VTServer.h"

#include "common/KYVLogger.h"
#include "core/protection/OvpnProfileWriter.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"

// Composes the whole text first, so the profile file's lock is held only for the write.
void VTServer::writeOvpn()
{
    KYV_LOG(LOG_INFO, "Writing ovpn file");
    const DevOverrides::ForcedNode forced = m_devOverrides.forcedNode();
    OvpnProfileWriter::Input input;
    input.profile = m_ovpnProfile.get();
    input.useLocalDns = m_useLocalDns;
    input.forceNodeIP = forced.ip;
    input.forceNodePort = forced.port;
    input.hasCredentials = m_vpnConn && m_vpnConn->hasOvpnCredentials();
    const OvpnProfileWriter::Profile profile = OvpnProfileWriter::compose(input);
    // Without a gateway in the result, the closest server stays as it was.
    if (profile.gateway) {
        {
            std::lock_guard lock(m_serverListMutex);
            m_closestServer = profile.gateway->server;
            m_closestServerPort = profile.gateway->port;
        }
        // Only a server from the profile itself is saved, as checkConnectionThread falls back on
        // this setting later.
        if (profile.gateway->fromProfile)
            VTSettings::saveSetting("lastClosestServer", profile.gateway->server);
    }
    // The server list lock is already released here, so the two are not held together.
    std::lock_guard lock(VTVPNConn::ovpnProfileMutex());
    OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, profile.text);
}

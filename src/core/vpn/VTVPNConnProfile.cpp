// Which OpenVPN profile file is whose. The server writes a fresh profile
// before each connect; a stop that ends later must not delete it, so a stop
// deletes only the file its launch used.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "platform/files/FileInfo.h"
#include "platform/host/WinPath.h"

#include <cstdio>

using kyv::platform::FileInfo;
using kyv::platform::WinPath;

std::mutex& VTVPNConn::ovpnProfileMutex()
{
    static std::mutex mutex;
    return mutex;
}

void VTVPNConn::noteOvpnProfileLaunched()
{
    FileInfo::Attributes found;
    if (FileInfo::query(WinPath::toHost(kOvpnProfile), found)) {
        // None to launch with: one that appears later is the next connect's.
        m_ovpnProfileSeen = OvpnProfileSeen::Removed;
        return;
    }
    m_ovpnProfileSeen = OvpnProfileSeen::Launched;
    m_ovpnProfileIndex = found.index;
    m_ovpnProfileWrite = found.lastWrite;
}

int VTVPNConn::removeOvpnProfile(bool onlyTheLaunched)
{
    const auto path = WinPath::toHost(kOvpnProfile);
    FileInfo::Attributes found;
    if (onlyTheLaunched && !FileInfo::query(path, found)) {
        const bool theLaunched = m_ovpnProfileSeen == OvpnProfileSeen::NoLaunch || (m_ovpnProfileSeen == OvpnProfileSeen::Launched && found.index == m_ovpnProfileIndex && found.lastWrite == m_ovpnProfileWrite);
        if (!theLaunched) {
            KYV_LOG(LOG_DEBUG, "Keeping the openvpn config file written after the last launch");
            return 1;
        }
    }
    const bool removed = std::remove(path.c_str()) == 0;
    m_ovpnProfileSeen = OvpnProfileSeen::Removed;
    return removed ? 0 : -1;
}

int VTVPNConn::deleteProfile()
{
    std::lock_guard lock(ovpnProfileMutex());
    return removeOvpnProfile(false) == 0 ? 0 : 1;
}

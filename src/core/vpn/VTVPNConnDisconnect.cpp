// Stopping the connection of the current type, and what the live
// connection is.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "platform/system/SystemInfo.h"

#include <cstdlib>
#include <system_error>

// Takes down the connection by its current type and answers which server is in use. disconnect()
// first marks every type as pausing and wakes the waiters, so a connect still in progress gives
// up, and only then starts the teardown. WireGuard and IPsec are stopped on the calling thread,
// OpenVPN on its own thread, which a later call joins once m_bOvpnDisconnectDone is set.
void VTVPNConn::disconnect()
{
    if (m_bOvpnDisconnectDone && m_disconnectThread) {
        m_disconnectThread->join();
        m_disconnectThread.reset();
    }
    if (getVpnState() == VpnPausing) {
        KYV_LOG(LOG_WARN, "VTVPNConn::disconnect called but already disconnecting");
        return;
    }
    m_bPausing = true;
    {
        std::unique_lock lock(m_stateLock);
        m_ovpnState = VpnPausing;
    }
    notify(VpnNotify::kState, VpnPausing);
    m_ipsecState = VpnPausing;
    m_wireguardState = VpnPausing;
    m_connectedCond.set(0);
    {
        // Setting the flag under the wake mutex keeps a waiter from missing it between checking
        // the flag and going to sleep.
        std::lock_guard lock(m_quitWake.mutex());
        m_bConnCancel = true;
    }
    m_quitWake.notifyAll();
    m_bIgnoreRasCallback = true;
    KYV_LOG(LOG_INFO, "VPN: disconnecting from vpn");

    switch (m_connectionType.load()) {
    case VpnType::None:
        KYV_LOG(LOG_WARN, "Disconnect requested, but connection type is none, doing nothing");
        break;
    case VpnType::WireGuard:
        stopWireGuard();
        break;
    case VpnType::IPsec:
        removeVPNConnection(true);
        removeVPNCACert();
        break;
    case VpnType::OpenVpn:
        if (m_disconnectThread) {
            KYV_LOG(LOG_INFO, "VPN: Disconnect thread already running");
            break;
        }
        // Cleared before the thread starts; clearing it afterwards could erase the mark of a
        // thread that had already finished.
        m_bOvpnDisconnectDone = false;
        try {
            m_disconnectThread = std::make_unique<SmartThread>(&VTVPNConn::disconnectOpenVpn, this);
        } catch (const std::system_error&) {
            KYV_LOG(LOG_ERROR, "VPN: Could not create thread to disconect from VPN server.");
        }
        break;
    }
}

void VTVPNConn::disconnectOpenVpn()
{
    // The flag is tested again under the lock, because another cleanup may have begun while this
    // thread waited. If one is running, only the cleanup is skipped; the state notice still goes
    // out.
    if (!m_bOvpnCleanupBusy) {
        std::lock_guard routes(m_routesMutex);
        if (!m_bOvpnCleanupBusy) {
            m_bOvpnCleanupBusy = true;
            cleanupAfterOpenVpnStop();
            m_bOvpnCleanupBusy = false;
        }
    }
    notify(VpnNotify::kState, VpnDisconnected);
    m_bOvpnDisconnectDone = true;
}

// A derived address is stored, so later calls return it at once until tryTunnels clears the host.
// An empty result is not kept and is looked up again next time.
ServerRecord VTVPNConn::connectedServer()
{
    std::lock_guard lock(m_serversMutex);
    if (!m_connectedServer.host.empty())
        return m_connectedServer;
    switch (m_connectionType.load()) {
    case VpnType::WireGuard:
        m_connectedServer.host = m_wgEndpointIp;
        m_connectedServer.port = static_cast<int32_t>(std::strtol(m_wgEndpointPort.c_str(), nullptr, 10));
        return m_connectedServer;
    case VpnType::IPsec: {
        std::string address;
        const int result = readIpsecEntryServer(address);
        KYV_LOG(LOG_DEBUG, "Result of RasGetProperties: " + std::to_string(result));
        KYV_LOG(LOG_DEBUG, "Found closest server from ras settings: " + address);
        if (!address.empty())
            m_connectedServer = ServerRecord{address, 1194};
        return m_connectedServer;
    }
    default:
        return m_connectedServer;
    }
}

bool VTVPNConn::isWindows10OrLater()
{
    const auto version = kyv::platform::SystemInfo::version();
    // An unreadable version counts as 0, so WireGuard is then skipped.
    const uint32_t major = version ? version->major : 0;
    KYV_LOG(LOG_INFO, "windows version: " + std::to_string(major));
    return major >= 10;
}

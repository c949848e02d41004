/*
 * Plays the part of a connection manager that never connects: an attempt moves the state to
 * connecting, waits, then returns to disconnected and fails. The wait and its cancel flag share
 * m_wake's mutex, through which disconnect and cleanup end an attempt from another thread. The
 * policy values sit behind a mutex of their own, so they can be set and read during that wait.
 */
#include "core/interim/VTVPNConn.h"

#include "common/KYVLogger.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

VTVPNConn::VTVPNConn() = default;

VTVPNConn::~VTVPNConn() = default;

int VTVPNConn::init(VTServer*, NotificationCallback callback)
{
    m_callback = std::move(callback);
    KYV_LOG(LOG_WARN, "VTVPNConn: the VPN connection manager is not built yet, no tunnel can be made");
    return 0;
}

bool VTVPNConn::connectToVPN(const std::string& address, int port, const std::string&)
{
    {
        // Clearing the flag begins a fresh attempt, so only a cancel that comes after this block
        // ends the wait below.
        std::lock_guard lock(m_wake.mutex());
        m_cancel = false;
        m_state = VpnConnecting;
    }
    // A failing connect repeats every round of the connecting phase; the
    // first and every 600th attempt say why.
    if (m_connectAttempts++ % 600 == 0)
        KYV_LOG(LOG_ERROR, "connectToVPN: cannot connect to " + address + ":" + std::to_string(port)
                               + ", the VPN connection manager is not built yet");
    const int seconds = 60 + std::rand() % 60;
    std::unique_lock lock(m_wake.mutex());
    // The condition is tested before sleeping, so a cancel that arrived since the first block ends
    // the wait at once. However the wait ends, the result is the same: disconnected and false.
    m_wake.waitUntil(lock, ExitWake::deadlineAfter(std::chrono::seconds(seconds)), [this] { return m_cancel; });
    m_state = VpnDisconnected;
    return false;
}

void VTVPNConn::cancelAttempt()
{
    {
        // The flag is set under the waiter's mutex; otherwise the notification could fall between
        // its test of the flag and its sleep, and be lost.
        std::lock_guard lock(m_wake.mutex());
        m_cancel = true;
    }
    m_wake.notifyAll();
}

VpnState VTVPNConn::getVpnState() const
{
    return m_state;
}

void VTVPNConn::removeCACert()
{
    KYV_LOG(LOG_DEBUG, "VTVPNConn::removeCACert: no connection certificate installed");
}

void VTVPNConn::disconnect()
{
    KYV_LOG(LOG_DEBUG, "VTVPNConn::disconnect: no connection to end");
    cancelAttempt();
}

void VTVPNConn::cleanup()
{
    KYV_LOG(LOG_DEBUG, "VTVPNConn::cleanup: no connection and no threads to stop");
    cancelAttempt();
}

void VTVPNConn::setIsWindowsServer(bool isServer)
{
    KYV_LOG(LOG_INFO, std::string("Setting isWindowsServer to ") + (isServer ? "true" : "false"));
    m_isWindowsServer = isServer;
}

void VTVPNConn::SetUseLocalDNS(bool useLocalDns)
{
    KYV_LOG(LOG_INFO, std::string("SetUseLocalDNS: Setting use local dns to ") + (useLocalDns ? "1" : "0"));
    m_useLocalDns = useLocalDns;
}

void VTVPNConn::setVpnRestrict(const std::string& restriction)
{
    static const char* const kLines[] = {
        "setVpnRestrict: Setting vpn mode to restrict none",
        "setVpnRestrict: Setting vpn mode to wireguard only",
        "setVpnRestrict: Setting vpn mode to ovpn only",
        "setVpnRestrict: Setting vpn mode to ipsec only",
    };
    char* end = nullptr;
    long value = std::strtol(restriction.c_str(), &end, 10);
    // "2" leaves end at the terminator and gives 2. "2x" stops at the x and "7" is out of range,
    // so both warn and become 0; an empty text becomes 0 silently. The range check also keeps
    // value a valid index into kLines.
    if (restriction.empty() || *end != '\0' || value < 0 || value > 3) {
        if (!restriction.empty())
            KYV_LOG(LOG_WARN, "setVpnRestrict: Bad setting. Setting vpn mode to restrict none");
        value = 0;
    }
    // exchange yields the old mode, so setting "2" twice logs once.
    if (m_vpnRestrict.exchange(static_cast<int>(value)) != value)
        KYV_LOG(LOG_INFO, kLines[value]);
}

void VTVPNConn::setUDID(const std::string&) {}

void VTVPNConn::setVpnModes(int32_t modes)
{
    m_vpnModes = modes;
}

void VTVPNConn::setDnsSuffix(const std::string& suffix)
{
    std::lock_guard lock(m_policyMutex);
    m_policy.suffix = suffix;
}

void VTVPNConn::setDnsIP(const std::string& address)
{
    std::lock_guard lock(m_policyMutex);
    m_policy.address = address;
}

void VTVPNConn::setDnsBackupIP(const std::string& address)
{
    std::lock_guard lock(m_policyMutex);
    m_policy.backupAddress = address;
}

void VTVPNConn::setHttpHealthCheckHosts(const std::vector<HttpHealthCheck>& checks)
{
    std::vector<std::string> hosts = httpHealthCheckHosts(checks);
    KYV_LOG(LOG_DEBUG, "setHttpHealthCheckHosts: in hosts count: " + std::to_string(checks.size()) + " local hosts count: " + std::to_string(hosts.size()));
    std::lock_guard lock(m_policyMutex);
    m_policy.healthCheckHosts = std::move(hosts);
}

VTVPNConn::DnsPolicy VTVPNConn::dnsPolicy() const
{
    // Each setter locks separately, so a copy taken between two of them can pair a new address
    // with the old backup address.
    std::lock_guard lock(m_policyMutex);
    return m_policy;
}

// A connection manager for the test core program that brings every tunnel up
// at once: linked in place of the product's, it lets the phase machine reach
// the Connected phase on a machine without tunnels. It reports like the real
// one, from a thread of its own.
#include "core/interim/VTVPNConn.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<VpnState> g_state{VpnDisconnected};
std::mutex g_reportsMutex;
std::vector<std::thread> g_reports;

} // namespace

VTVPNConn::VTVPNConn() = default;

VTVPNConn::~VTVPNConn()
{
    cleanup();
}

int VTVPNConn::init(VTServer*, NotificationCallback callback)
{
    m_callback = std::move(callback);
    return 0;
}

bool VTVPNConn::connectToVPN(const std::string&, int, const std::string&)
{
    g_state = VpnConnected;
    std::lock_guard lock(g_reportsMutex);
    g_reports.emplace_back([this] {
        if (m_callback)
            m_callback(0, VpnConnected, "");
    });
    return true;
}

void VTVPNConn::disconnect()
{
    g_state = VpnDisconnected;
    std::lock_guard lock(g_reportsMutex);
    g_reports.emplace_back([this] {
        if (m_callback)
            m_callback(0, VpnDisconnected, "");
    });
}

VpnState VTVPNConn::getVpnState() const
{
    return g_state;
}

void VTVPNConn::cleanup()
{
    std::vector<std::thread> reports;
    {
        std::lock_guard lock(g_reportsMutex);
        reports.swap(g_reports);
    }
    for (std::thread& report : reports)
        report.join();
}

void VTVPNConn::removeCACert() {}
void VTVPNConn::setIsWindowsServer(bool) {}
void VTVPNConn::SetUseLocalDNS(bool) {}
void VTVPNConn::setVpnRestrict(const std::string&) {}
void VTVPNConn::setUDID(const std::string&) {}
// The home policy's values are kept as the product's connection manager keeps them.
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
    std::lock_guard lock(m_policyMutex);
    m_policy.healthCheckHosts = httpHealthCheckHosts(checks);
}
VTVPNConn::DnsPolicy VTVPNConn::dnsPolicy() const
{
    std::lock_guard lock(m_policyMutex);
    return m_policy;
}

#pragma once

#include "common/CommandSocketProtocol.h"
#include "common/ExitWake.h"
#include "corelib/VpnType.h"
#include "core/sync/HttpHealthCheck.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class VTServer;

// Interim: the VPN connection manager's interface as the server uses it,
// until the VPN connection manager lands. It holds the settings the server
// hands over, never has a connection, and says so whenever one is asked for.
// A connect attempt fails after the wait a failed back-end call costs (60
// to 119 seconds), so a core without tunnels does not retry at once; the
// attempt reports Connecting meanwhile, and disconnect, cleanup or the
// process's exit end it.
class VTVPNConn {
public:
    using NotificationCallback = std::function<void(int code, int64_t value, const std::string& text)>;

    VTVPNConn();
    ~VTVPNConn();
    VTVPNConn(const VTVPNConn&) = delete;
    VTVPNConn& operator=(const VTVPNConn&) = delete;

    int init(VTServer* server, NotificationCallback callback);
    // Always false here: no tunnel kind is available yet.
    bool connectToVPN(const std::string& address, int port, const std::string& primaryIp);
    void disconnect();
    VpnState getVpnState() const;
    void cleanup();

    bool needsReboot() const { return false; }
    bool wintunFailed() const { return false; }
    bool certificateInstallFailed() const { return false; }
    void clearFailureFlags() {}
    void removeCACert();
    // No earlier OpenVPN log is read here, so there is nothing to wait for.
    bool doneParsingOvpnLog() const { return true; }
    bool isIPSec() const { return false; }
    // No tunnel kind is available yet.
    VpnType getConnectionType() const { return VpnType::None; }
    // No IPsec adapter exists without the connection manager.
    void checkIPSecAdapter(bool) { }

    void setIsWindowsServer(bool isServer);
    void SetUseLocalDNS(bool useLocalDns);
    // 0 none, 1 WireGuard only, 2 OpenVPN only, 3 IPsec only.
    void setVpnRestrict(const std::string& restriction);
    int vpnRestrict() const { return m_vpnRestrict; }
    void setUDID(const std::string& udid);

    // The home policy's values for the tunnels to come: kept and reported
    // back, nothing is connected with them yet.
    void setVpnModes(int32_t modes);
    int32_t vpnModes() const { return m_vpnModes; }
    void setDnsSuffix(const std::string& suffix);
    void setDnsIP(const std::string& address);
    void setDnsBackupIP(const std::string& address);
    void setHttpHealthCheckHosts(const std::vector<HttpHealthCheck>& checks);
    struct DnsPolicy {
        std::string suffix;
        std::string address;
        std::string backupAddress;
        std::vector<std::string> healthCheckHosts;
    };
    DnsPolicy dnsPolicy() const;

private:
    void cancelAttempt();

    NotificationCallback m_callback;
    std::atomic<int> m_vpnRestrict{0};
    std::atomic<bool> m_isWindowsServer{false};
    std::atomic<bool> m_useLocalDns{false};
    std::atomic<uint64_t> m_connectAttempts{0};
    ExitWake m_wake;
    bool m_cancel = false; // under m_wake's mutex
    std::atomic<VpnState> m_state{VpnDisconnected};
    std::atomic<int32_t> m_vpnModes{0};
    mutable std::mutex m_policyMutex;
    DnsPolicy m_policy;
};

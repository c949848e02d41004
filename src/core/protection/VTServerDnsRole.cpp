// The server's side of the DNS server role and of the directory DNS clean-up:
// the home values and the tunnel addresses they read.
#include "core/server/VTServer.h"

#include "common/OSInfo.h"
#include "core/protection/AdDnsCleanup.h"
#include "core/protection/DnsServerRole.h"
#include "core/protection/MIManagedManager.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTNetworking.h"

// Builds a fresh role object for each call, with hooks that read the server's members only when
// asked. The wrappers below therefore keep no DNS state of their own. The hooks capture this, so
// the returned object must not outlive the server.
DnsServerRole VTServer::dnsServerRole()
{
    DnsServerRole::Hooks hooks;
    hooks.values = [this] { return DnsServerRole::Values{m_dnsSuffix.get(), m_vpnIp.get(), m_addKyvIpToAdDns.get()}; };
    hooks.tunnelAdapterAddress = [this] {
        // Without a connection object there is no connection type to look up, and the address is
        // empty.
        return m_vpnConn ? VTNetworking::getVpnIP(m_vpnConn->getConnectionType()) : std::string();
    };
    hooks.hostName = [] { return getComputerName(); };
    hooks.isDnsServer = [this] { return m_isDnsServer.load(); };
    return DnsServerRole(std::move(hooks));
}

void VTServer::addDnsARecord()
{
    dnsServerRole().addDnsARecord();
}

void VTServer::removeDnsARecord()
{
    dnsServerRole().removeDnsARecord();
}

void VTServer::flushDnsServerCache()
{
    dnsServerRole().flushDnsServerCache();
}

void VTServer::resetDnsListeningAddresses()
{
    dnsServerRole().resetDnsListeningAddresses();
}

// Runs the directory clean-up on the calling thread, with the server's trigger and failure members
// handed over beside the hooks.
void VTServer::RemoveIPFromADDNS()
{
    AdDnsCleanup::Hooks hooks;
    hooks.isDnsServer = [this] { return m_isDnsServer.load(); };
    hooks.connected = [this] { return m_phaseMachine.isConnected(); };
    hooks.tunnelIpv4 = [this] {
        return m_vpnConn ? VTNetworking::getVpnIP(m_vpnConn->getConnectionType()) : std::string();
    };
    hooks.tunnelIpv6 = [] { return VTNetworking::getVpnIPv6(); };
    hooks.hostName = [] { return getComputerName(); };
    hooks.removeThroughManagement = [](const std::string& host) {
        return MIManagedManager::instance()->removeARecords(host);
    };
    // Goes through dnsServerRole, so this flush works with the same values as a direct one.
    hooks.flushCache = [this] { flushDnsServerCache(); };
    AdDnsCleanup(m_removeAdDnsTrigger, m_dnsChangeFailed, std::move(hooks)).run();
}

// The server's side of the DNS server role: the home values and the tunnel
// adapter's address the operations read.
#include "core/server/VTServer.h"

#include "common/OSInfo.h"
#include "core/protection/DnsServerRole.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTNetworking.h"

DnsServerRole VTServer::dnsServerRole()
{
    DnsServerRole::Hooks hooks;
    hooks.values = [this] { return DnsServerRole::Values{m_dnsSuffix.get(), m_vpnIp.get(), m_addKyvIpToAdDns.get()}; };
    hooks.tunnelAdapterAddress = [this] {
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

#include "corelib/AdapterInfo.h"

#include "common/KYVLogger.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <string_view>

using namespace kyv::platform;

namespace {

// The conversion buffers hold 256 and 128 bytes with their terminator;
// longer texts are cut there.
constexpr size_t kNameLimit = 255;
constexpr size_t kDescriptionLimit = 127;

std::string ansi(const char16_t* text, size_t limit)
{
    return text ? AnsiCodePage::fromWide(std::u16string_view(text), limit) : std::string();
}

bool isIpv4(const SOCKET_ADDRESS& address)
{
    return address.lpSockaddr && address.lpSockaddr->sa_family == kAfInet;
}

std::string dotted(uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string dotted(const SOCKET_ADDRESS& address)
{
    return dotted(reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr.s_addr);
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

AdapterInfoBase::AdapterInfoBase(const IP_ADAPTER_ADDRESSES* entry)
    : m_index(entry->IfIndex), m_name(ansi(entry->FriendlyName, kNameLimit)), m_ipv6Enabled((entry->Flags & IP_ADAPTER_IPV6_ENABLED) != 0)
{
    KYV_LOG(LOG_DEBUG, m_name + (m_ipv6Enabled ? " adapter has ipv6 enabled flag set" : " adapter does not have ipv6 enabled flag set"));
    for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        if (!isIpv4(unicast->Address))
            continue;
        uint32_t mask = 0;
        IpHelper::ConvertLengthToIpv4Mask(unicast->OnLinkPrefixLength, &mask);
        m_addresses.emplace_back(dotted(unicast->Address), dotted(mask));
    }
    for (auto* gateway = entry->FirstGatewayAddress; gateway; gateway = gateway->Next) {
        if (isIpv4(gateway->Address))
            m_gateway = dotted(gateway->Address);
    }
    for (auto* dns = entry->FirstDnsServerAddress; dns; dns = dns->Next) {
        if (!isIpv4(dns->Address))
            continue;
        if (!m_dnsServers.empty())
            m_dnsServers += ", ";
        m_dnsServers += dotted(dns->Address);
    }
}

void AdapterInfoBase::addToJson(json_object* object) const
{
    for (const auto& [ip, mask] : m_addresses) {
        json_object_object_add(object, m_name.c_str(), json_object_new_string((ip + "/" + mask).c_str()));
        KYV_LOG(LOG_INFO, "Adapter " + m_name + " has ip address " + ip + "/" + mask);
    }
}

std::string AdapterInfoBase::toString() const
{
    std::string text = m_name + "," + getDescription();
    for (const auto& [ip, mask] : m_addresses)
        text += "," + ip + "/" + mask;
    text += "," + m_gateway;
    text += "," + m_dnsServers;
    if (m_ipv6WasDisabled)
        text += ",ipv6WasDisabled";
    if (m_isTap)
        text += ",isTap";
    return text;
}

std::string AdapterInfoBase::getAddressesString() const
{
    std::string text;
    for (const auto& [ip, mask] : m_addresses) {
        if (!text.empty())
            text += ",";
        text += ip + "/" + mask;
    }
    return text;
}

void AdapterInfoBase::copyStateFrom(const std::shared_ptr<IAdapterInfo>& other)
{
    auto* base = dynamic_cast<AdapterInfoBase*>(other.get());
    if (!base || base->getName() != m_name)
        return;
    m_ipv6WasDisabled = base->m_ipv6WasDisabled;
    m_ipv6Enabled = base->m_ipv6Enabled;
    m_isTap = base->m_isTap;
}

bool AdapterInfoBase::isConnectionType(VpnType type) const
{
    if (type == VpnType::None)
        return false;
    if (contains(m_name, "KYV Adapter") && type == VpnType::OpenVpn)
        return true;
    if (contains(getDescription(), "KYV Connection") && type == VpnType::IPsec)
        return true;
    if (contains(getDescription(), "KYVTramvex Tunnel") && type == VpnType::WireGuard)
        return true;
    return false;
}

bool AdapterInfoBase::isVpnAdapter() const
{
    const std::string description = getDescription();
    return contains(m_name, "KYV Adapter") || contains(description, "TAP-Windows Adapter V9") ||
        contains(description, "KYV Tunnel") || contains(description, "KYV Connection");
}

// The IPv6 binding switch is not part of this library yet: nothing is
// switched, and the record's flags stay as they are.
bool AdapterInfoBase::disableIPv6()
{
    KYV_LOG(LOG_WARN, "disableIPv6: switching the IPv6 binding is not available, IPv6 left on " + m_name);
    return false;
}

bool AdapterInfoBase::enableIPv6()
{
    KYV_LOG(LOG_WARN, "enableIPv6: switching the IPv6 binding is not available, IPv6 left as it is on " + m_name);
    return false;
}

std::string AdapterInfoBase::getIpAddress() const
{
    return m_addresses.empty() ? std::string() : m_addresses.front().first;
}

AdapterInfoImpl::AdapterInfoImpl(const IP_ADAPTER_ADDRESSES* entry)
    : AdapterInfoBase(entry), m_description(ansi(entry->Description, kDescriptionLimit)), m_type(entry->IfType), m_metric(entry->Ipv4Metric)
{
}

std::shared_ptr<IAdapterInfo> AdapterInfoImpl::makeShared(const IP_ADAPTER_ADDRESSES* entry)
{
    return std::make_shared<AdapterInfoImpl>(entry);
}

bool AdapterInfoImpl::isVirtual() const
{
    return contains(m_description, "Virtual");
}

bool AdapterInfoImpl::equals(const IAdapterInfo& other) const
{
    const AdapterInfoImpl copy = dynamic_cast<const AdapterInfoImpl&>(other);
    return m_name == copy.m_name && m_description == copy.m_description && m_addresses == copy.m_addresses &&
        m_gateway == copy.m_gateway && m_ipv6WasDisabled == copy.m_ipv6WasDisabled && m_isTap == copy.m_isTap &&
        m_type == copy.m_type;
}

bool AdapterInfoImpl::hasLowerMetricThan(const IAdapterInfo& other) const
{
    const AdapterInfoImpl copy = dynamic_cast<const AdapterInfoImpl&>(other);
    return m_metric < copy.m_metric;
}

bool AdapterInfoImpl::changeIPV6(bool enable)
{
    KYV_LOG(LOG_WARN, std::string("changeIPV6: switching the IPv6 binding is not available, IPv6 not ") + (enable ? "bound to " : "unbound from ") + m_name);
    return false;
}

std::string AdapterInfoImpl::toString() const
{
    return AdapterInfoBase::toString() + ",type=" + std::to_string(m_type) + ",metric=" + std::to_string(m_metric);
}

// The description is taken only from the same adapter: a record of another
// name would otherwise carry a foreign description into this one.
void AdapterInfoImpl::copyStateFrom(const std::shared_ptr<IAdapterInfo>& other)
{
    auto* impl = dynamic_cast<AdapterInfoImpl*>(other.get());
    if (!impl)
        return;
    AdapterInfoBase::copyStateFrom(other);
    if (impl->getName() == m_name)
        m_description = impl->m_description;
}

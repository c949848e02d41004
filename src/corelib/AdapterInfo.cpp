/*
 * Turns the adapter entries Windows returns into records of their own and switches IPv6 on or off
 * for one adapter. The constructors copy what they need from an entry, so a record outlives the
 * list it came from. disableIPv6() and enableIPv6() call changeIPV6(), which runs PowerShell or,
 * on old servers, uses the network configuration object. What this service switched off is
 * remembered only in the record, so after a new enumeration copyStateFrom() has to carry it over
 * from the old one.
 */
#include "corelib/AdapterInfo.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "corelib/VTProcess.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"
#include "platform/net/NetCfg.h"
#include "platform/system/SystemInfo.h"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <json-c/json.h>
#include <netinet/in.h>
#include <set>
#include <string_view>

using namespace kyv::platform;

namespace {

// The conversion buffers hold 256 and 128 bytes with their terminator;
// longer texts are cut there.
constexpr size_t kNameLimit = 255;
constexpr size_t kDescriptionLimit = 127;

// Gives empty text for a null pointer, so an entry without a name or description still makes a
// record.
std::string ansi(const char16_t* text, size_t limit)
{
    return text ? AnsiCodePage::fromWide(std::u16string_view(text), limit) : std::string();
}

// Also false for a missing socket address, so callers can dereference the pointer once this
// returned true.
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

// The cast is valid for IPv4 alone, so isIpv4() must have accepted the address before.
std::string dotted(const SOCKET_ADDRESS& address)
{
    return dotted(reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr.s_addr);
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

constexpr const char* kNetCfgClient = "KYVSentrel";
// Atomic, because the limit can be set on one thread while another is about to wait for the lock.
std::atomic<uint32_t> s_netCfgLockTimeoutMs{5000};

// A PowerShell single-quoted literal. PowerShell takes the typographic
// single quotes (0x91 and 0x92 in the code page) for quotes too, so they
// are doubled with the plain one and a name cannot end the literal early.
std::string powerShellLiteral(const std::string& text)
{
    // For example, Bob's LAN becomes 'Bob''s LAN', which PowerShell reads back as the original
    // name.
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'' || c == '\x91' || c == '\x92')
            literal += c;
    }
    return literal + "'";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Comparing the sizes first keeps std::equal from reading past the end of b. The unsigned
    // parameters matter too, since std::tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A binding path's token chains the bind names of its components; the
// last one is the adapter the path ends at.
bool endsAtAdapter(const std::string& token, const std::string& adapterGuid)
{
    // With "ms_tcpip6->{A}" the part after the last arrow is "{A}"; a token without an arrow is
    // compared whole. An empty GUID is refused, as it would otherwise match an empty ending.
    size_t arrow = token.rfind("->");
    return !adapterGuid.empty() && equalsIgnoringCase(arrow == std::string::npos ? token : token.substr(arrow + 2), adapterGuid);
}

} // namespace

bool isLegacyWindowsServer()
{
    // Without the version query the zeroed structure answers: legacy.
    SystemInfo::Version version = SystemInfo::version().value_or(SystemInfo::Version{});
    KYV_LOG(LOG_INFO, "windows version: " + std::to_string(version.major));
    // Product type 1 is a workstation. A server of version 6.1 is legacy, one of version 10.0 is
    // not. Those old servers lack the NetAdapterBinding cmdlets, so changeIPV6() takes the other
    // route there.
    return version.productType != 1 && version.major <= 6 && version.minor <= 1;
}

// Read anew at each lock attempt, so a change applies from the next switch and not to a wait
// already running.
void setNetCfgLockTimeoutMs(uint32_t milliseconds)
{
    s_netCfgLockTimeoutMs.store(milliseconds);
}

// Keeps the IPv4 addresses, gateway and DNS servers and skips other families. The entry is only
// read, and no pointer into it is stored.
AdapterInfoBase::AdapterInfoBase(const IP_ADAPTER_ADDRESSES* entry)
    : m_index(entry->IfIndex), m_name(ansi(entry->FriendlyName, kNameLimit)),
      m_adapterGuid(entry->AdapterName ? entry->AdapterName : ""), m_ipv6Enabled((entry->Flags & IP_ADAPTER_IPV6_ENABLED) != 0)
{
    KYV_LOG(LOG_DEBUG, m_name + (m_ipv6Enabled ? " adapter has ipv6 enabled flag set" : " adapter does not have ipv6 enabled flag set"));
    for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        if (!isIpv4(unicast->Address))
            continue;
        uint32_t mask = 0;
        // A prefix length of 24 becomes 255.255.255.0. The mask comes back in network order, as
        // dotted() expects.
        IpHelper::ConvertLengthToIpv4Mask(unicast->OnLinkPrefixLength, &mask);
        m_addresses.emplace_back(dotted(unicast->Address), dotted(mask));
    }
    // There is room for one gateway: with several IPv4 gateways the last in the list stays, and
    // with none the text is empty.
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
        // The JSON object takes over the reference to the new string, so it must not be released
        // here.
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

// A new record cannot learn from Windows who switched IPv6 off, so that knowledge comes from the
// earlier record of the same name. A null pointer, a foreign type or another name leaves this one
// unchanged.
void AdapterInfoBase::copyStateFrom(const std::shared_ptr<IAdapterInfo>& other)
{
    auto* base = dynamic_cast<AdapterInfoBase*>(other.get());
    if (!base || base->getName() != m_name)
        return;
    m_ipv6WasDisabled = base->m_ipv6WasDisabled;
    m_ipv6Enabled = base->m_ipv6Enabled;
    m_isTap = base->m_isTap;
}

// Each kind has its own mark: OpenVPN is recognised by the adapter name, IPsec and WireGuard by
// the description. None matches nothing, whatever the texts say.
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

bool AdapterInfoBase::disableIPv6()
{
    // A second call does not run the switch again, so it costs no further PowerShell process or
    // configuration lock.
    if (m_ipv6WasDisabled) {
        KYV_LOG(LOG_DEBUG, "IPV6 already disabled on adapter " + m_name);
        return true;
    }
    const bool result = changeIPV6(false);
    // The flags follow the result: after a failure they stay as they were, and the next call tries
    // again.
    if (result) {
        m_ipv6WasDisabled = true;
        m_ipv6Enabled = false;
    }
    return result;
}

// Undoes only this service's own switch: IPv6 that someone else unbound
// stays unbound.
bool AdapterInfoBase::enableIPv6()
{
    if (!m_ipv6WasDisabled) {
        KYV_LOG(LOG_DEBUG, "IPV6 already enabled on adapter " + m_name);
        return true;
    }
    KYV_LOG(LOG_DEBUG, "enabling IPV6 on adapter " + m_name);
    const bool result = changeIPV6(true);
    KYV_LOG(LOG_DEBUG, "done enabling IPV6 on adapter " + m_name + (result ? "" : ", failed"));
    // On failure m_ipv6WasDisabled stays set, so a later call still knows there is something to
    // undo.
    if (result) {
        m_ipv6WasDisabled = false;
        m_ipv6Enabled = true;
    }
    return result;
}

// The first IPv4 address in the order Windows listed them, without its mask, or empty text when
// there is none.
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

// Index, GUID, DNS servers, metric and the IPv6-enabled flag do not count, so records that differ
// only there are equal. An argument of another class raises std::bad_cast, as it does in
// hasLowerMetricThan().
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
    // Strictly lower: of two adapters with equal metrics neither is ahead of the other.
    return m_metric < copy.m_metric;
}

bool AdapterInfoImpl::changeIPV6(bool enable)
{
    return isLegacyWindowsServer() ? changeIPV6WithNetCfg(enable) : changeIPV6WithPowerShell(enable);
}

// True only when the cmdlet succeeded: a failed switch must leave the
// record's flags as they were, or IPv6 would stay off (or be thought off).
bool AdapterInfoImpl::changeIPV6WithPowerShell(bool enable)
{
    // The adapter name goes through powerShellLiteral(), because quotes or spaces in it would
    // otherwise change the command. ms_tcpip6 names the IPv6 binding, so the adapter's other
    // protocols are not affected.
    const std::string commandLine = std::string("powershell.exe ") + (enable ? "Enable-NetAdapterBinding" : "Disable-NetAdapterBinding") +
        " -Name " + powerShellLiteral(m_name) + " -ComponentID ms_tcpip6";
    KYV_LOG(LOG_DEBUG, "changeIPV6: Running command: " + commandLine);
    // Raises when the current folder is gone; the cmdlet runs in it.
    (void)std::filesystem::current_path();
    std::string output;
    std::string errors;
    const int64_t code = VTProcess::runProcess(commandLine, &output, &errors, u"", 15000 * VTProcess::kNanosPerSecond,
                                               30 * VTProcess::kNanosPerSecond);
    if (code != 0) {
        if (!output.empty())
            KYV_LOG(LOG_WARN, "powershell to change IPV6 output is " + output);
        if (!errors.empty())
            KYV_LOG(LOG_WARN, "powershell to change IPV6 errors: " + errors);
        // The narrowing shows codes with the top bit set as negative numbers: 4294967295 is logged
        // as -1.
        KYV_LOG(LOG_WARN, "powershell to change IPV6 exit code is " + std::to_string(static_cast<int32_t>(code)));
        return false;
    }
    KYV_LOG(LOG_INFO, "powershell to change IPV6 completed on adapter: " + m_name);
    return true;
}

// The network configuration object, under the machine's write lock. Only
// the binding paths that end at this adapter are switched, each once, and
// each applied before the next.
bool AdapterInfoImpl::changeIPV6WithNetCfg(bool enable)
{
    // Declared before netCfg so that it is destroyed after it: COM has to stay initialized until
    // the configuration object has been released.
    ComInitializer com;
    if (!com.succeeded()) {
        KYV_LOG(LOG_DEBUG, "CoInitialize failed: " + comErrorDescription(com.result()));
        return false;
    }
    std::unique_ptr<NetCfg> netCfg;
    if (NetCfg::create(netCfg) != NetCfg::kOk) {
        KYV_LOG(LOG_DEBUG, "CoCreateInstance failed");
        return false;
    }
    std::string holder;
    // The write lock has to be held before Initialize(), otherwise the object would open the
    // configuration for reading only. The wait ends after the set limit if another program holds
    // the lock.
    int32_t result = netCfg->AcquireWriteLock(s_netCfgLockTimeoutMs.load(), kNetCfgClient, &holder);
    if (result != NetCfg::kOk) {
        KYV_LOG(LOG_ERROR, "cannot get lock on interface " + m_name + " err: " + comErrorDescription(result));
        netCfg->Uninitialize();
        return false;
    }
    result = netCfg->Initialize();
    // An object that was initialized earlier is just as usable, so that result is not treated as a
    // failure.
    if (result != NetCfg::kOk && result != NetCfg::kAlreadyInitialized) {
        KYV_LOG(LOG_DEBUG, "Failed to initialize interface " + comErrorDescription(result));
        netCfg->ReleaseWriteLock();
        return false;
    }
    if (netCfg->QueryNetCfgClass(NetCfg::kNetTransportClass) != NetCfg::kOk) {
        KYV_LOG(LOG_DEBUG, "could not QueryNetCfgClass");
        // The lock is shared by the whole machine, so the exits after it was taken release it;
        // otherwise other network setup would stay blocked.
        netCfg->ReleaseWriteLock();
        return false;
    }
    std::vector<NetCfg::Component> components;
    if (netCfg->EnumComponents(NetCfg::kNetTransportClass, components) != NetCfg::kOk) {
        KYV_LOG(LOG_DEBUG, "could not get components");
        components.clear();
    }
    for (const NetCfg::Component& component : components) {
        if (component.id != NetCfg::kTcpip6)
            continue;
        // Remembers the tokens already handled for this component: if "ms_tcpip6->{A}" is listed
        // twice, insert() reports false the second time and the path is skipped.
        std::set<std::string> switched;
        for (const NetCfg::BindingPath& path : component.pathsBelow) {
            // The adapter test comes first, so tokens of other adapters are neither switched nor
            // put into the set.
            if (!endsAtAdapter(path.token, m_adapterGuid) || !switched.insert(path.token).second)
                continue;
            KYV_LOG(LOG_DEBUG, (enable ? "Enable attribute " : "Disable attribute ") + path.token + " on " + m_name);
            netCfg->Enable(path, enable);
            netCfg->Apply();
        }
    }
    netCfg->ReleaseWriteLock();
    netCfg->Uninitialize();
    return true;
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
    // The base class compares the names itself, so its flags too are taken only from the same
    // adapter.
    AdapterInfoBase::copyStateFrom(other);
    if (impl->getName() == m_name)
        m_description = impl->m_description;
}

/*
 * Looks up network adapters, their addresses and names, and switches the new-network prompt
 * through the registry. Index and adapter-name lookups walk LegacyList; friendly names, DNS
 * servers, IPv6 addresses and link state come from AdaptersQuery, whose size answer and then final
 * answer are checked before its entries are walked. VPN addresses by connection type come from
 * KYVAdapters. Adapters are mostly recognised by text contained in their name or description. A
 * failed query and a missing adapter both give an empty or false result; isAdapterNotDown has an
 * extra output to separate them.
 */
#include "corelib/VTNetworking.h"

#include "common/KYVLogger.h"
#include "corelib/AdaptersQuery.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTString.h"
#include "platform/registry/Registry.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace kyv::platform;

namespace {

// The presence of this key is what counts; setNewNetworkPrompt creates or deletes it and writes no
// values.
constexpr const char* kNewNetworkKey = "SYSTEM\\CurrentControlSet\\Control\\Network\\NewNetworkWindowOff";
constexpr uint32_t kNoMatch = 1169;
// Friendly names and descriptions read directly go into buffers of 1024 bytes.
constexpr size_t kTextLimit = 1023;
// DNS servers are left out because the lookups that use this set do not read them;
// getPrimaryInterfaceDNSServers passes flags of its own for that reason.
constexpr uint32_t kQueryAllFlags =
    GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER;

std::string ansi(const char16_t* text)
{
    return text ? AnsiCodePage::fromWide(std::u16string_view(text), kTextLimit) : std::string();
}

// Case matters, and an empty part is found in any text. An empty search text therefore matches the
// first adapter looked at.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string dotted(const SOCKET_ADDRESS& address)
{
    // Sized for the longer IPv6 form, which also fits IPv4, and zeroed so that a failed conversion
    // yields empty text.
    char text[INET6_ADDRSTRLEN] = {};
    // The entry's family is compared with the platform layer's constant, while inet_ntop takes the
    // host's own; the two sets are not interchangeable. Whatever is not IPv4 is read as IPv6, so
    // callers must pass no other family.
    if (address.lpSockaddr->sa_family == kAfInet)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr, text, sizeof text);
    return text;
}

// The legacy adapter list: room for one entry, grown once to the size asked for.
class LegacyList {
public:
    // If one entry is too little room, the call writes the needed size into size, and the second
    // call uses it. Should the list grow in between, the second call fails too and the object
    // counts as empty.
    LegacyList()
    {
        uint32_t size = sizeof(IP_ADAPTER_INFO);
        resize(size);
        uint32_t answer = IpHelper::GetAdaptersInfo(entries(), &size);
        if (answer == ERROR_BUFFER_OVERFLOW) {
            resize(size);
            answer = IpHelper::GetAdaptersInfo(entries(), &size);
        }
        m_ok = answer == 0;
    }

    // Null after a failed query, so the callers' loops simply do not run. The entries lie in
    // m_buffer, so the pointers are good for as long as this object lives.
    const IP_ADAPTER_INFO* first() { return m_ok ? entries() : nullptr; }

private:
    void resize(uint32_t size)
    {
        // Rounds up to whole units, so that the buffer is never smaller than asked: with units of
        // 32 bytes, 650 bytes give (650 + 31) / 32 = 21 units, or 672 bytes. Using max_align_t as
        // the element also gives the alignment that the cast in entries() relies on. Earlier
        // pointers from entries() are void after this.
        m_buffer.assign((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
    }
    IP_ADAPTER_INFO* entries() { return reinterpret_cast<IP_ADAPTER_INFO*>(m_buffer.data()); }

    std::vector<std::max_align_t> m_buffer;
    bool m_ok = false;
};

} // namespace

namespace VTNetworking {

void setNewNetworkPrompt(bool enable)
{
    // Deleting and creating take the root as part of the path, whereas openKey takes it as a
    // separate argument.
    const std::string path = "HKLM\\" + std::string(kNewNetworkKey);
    Registry::Key key;
    uint32_t opened = Registry::openKey(Registry::Root::LocalMachine, kNewNetworkKey, Registry::View::Native64,
                                        Registry::Access::All, key);
    if (enable) {
        // A key that cannot be opened is mostly one that is not there, and then the prompt is
        // already enabled.
        if (opened != 0)
            return;
        KYV_LOG(LOG_TRACE, "Deleting registry key to enable new network prompt");
        uint32_t deleted = Registry::deleteKey(path, Registry::View::Native64);
        if (deleted != 0)
            KYV_LOG(LOG_ERROR, "UTIL: Could not delete reigstry key to enable new network prompt(err:" + std::to_string(deleted) + ")");
        key.close();
        return;
    }
    // Creates the key when it was reported missing. Any other outcome ends in the close below: an
    // existing key already keeps the prompt off, and an error such as refused access leaves things
    // as they are.
    if (opened == Win32Error::kFileNotFound || opened == kNoMatch) {
        KYV_LOG(LOG_TRACE, "Creating registry key to disable new network prompt");
        uint32_t created = Registry::createKey(path, Registry::View::Native64);
        if (created != 0)
            KYV_LOG(LOG_ERROR, "UTIL: Could not create registry key to disable new network prompt(err:" + std::to_string(created) + ").");
        return;
    }
    key.close();
}

std::string getVpnAdapterIndex(const std::string& nameText, const std::string& descriptionText)
{
    std::string result;
    LegacyList list;
    for (auto* entry = list.first(); entry; entry = entry->Next) {
        const std::string name = entry->AdapterName;
        const std::string description = entry->Description;
        // One match is enough: an adapter is skipped when neither its name nor its description
        // fits.
        if (!contains(name, nameText) && !contains(description, descriptionText))
            continue;
        KYV_LOG(LOG_DEBUG, "Found vpn adapter with name: " + name + " description: " + description + " and IP Address: " + entry->IpAddressList.IpAddress + " and Index " + std::to_string(entry->Index));
        // The loop runs on, so with several matches the index of the last one in the list is
        // returned.
        result = std::to_string(entry->Index);
    }
    if (result.empty())
        KYV_LOG(LOG_WARN, "Unable to find vpn adapter to get it's index for manually adding routes");
    return VTString::trim(result, " \t");
}

std::string getInterfaceName(uint32_t index)
{
    KYV_LOG(LOG_DEBUG, "getInterfaceName called with index " + std::to_string(index));
    std::string result;
    LegacyList list;
    // Stops at the first adapter with this index, unlike getVpnAdapterIndex. The result is the
    // AdapterName field, not the friendly name that the AdaptersQuery lookups compare.
    for (auto* entry = list.first(); entry && result.empty(); entry = entry->Next) {
        KYV_LOG(LOG_TRACE, std::string("Checking adapter device with ip address: ") + entry->IpAddressList.IpAddress);
        if (entry->Index != index)
            continue;
        KYV_LOG(LOG_DEBUG, std::string("Found adapter with description: ") + entry->Description + " and IP Address: " + entry->IpAddressList.IpAddress + " and Index " + std::to_string(index));
        result = entry->AdapterName;
    }
    if (result.empty())
        KYV_LOG(LOG_WARN, "Unable to find adapter with index " + std::to_string(index) + " to get it's name");
    return VTString::trim(result, " \t");
}

std::vector<std::string> getPrimaryInterfaceDNSServers()
{
    KYV_LOG(LOG_DEBUG, "getPrimaryInterfaceDNSServers called.");
    AdaptersQuery query(kAfInet, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER);
    // The size query is made without enough room, so an overflow is its expected answer. Anything
    // else, success included, means there is no list to fetch.
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW) {
        KYV_LOG(LOG_ERROR, "Unable to get connected adapter ip addresses, GetAdaptersAddresses returned error: " + std::to_string(query.sizeAnswer()));
        return {};
    }
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return {};
    }
    std::vector<std::string> servers;
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        // Keeps Ethernet and Wi-Fi adapters that are up. Tunnels and PPP links drop out by type,
        // and software adapters by the word "Virtual" in their description.
        if ((entry->IfType != IF_TYPE_ETHERNET_CSMACD && entry->IfType != IF_TYPE_IEEE80211) ||
            entry->OperStatus != IfOperStatusUp)
            continue;
        if (contains(ansi(entry->Description), "Virtual"))
            continue;
        if (!entry->FirstDnsServerAddress)
            KYV_LOG(LOG_INFO, "No dns server set on device: " + ansi(entry->FriendlyName));
        // Servers of all remaining adapters are put together in list order. With two active
        // adapters the result holds both sets, and a server used by both appears twice.
        for (auto* dns = entry->FirstDnsServerAddress; dns; dns = dns->Next)
            servers.push_back(dotted(dns->Address));
    }
    return servers;
}

std::string getPrimaryInterfaceName()
{
    int index = getDefaultRouteInterfaceIndex();
    // Index 0 is taken to mean that there is no default route, so no adapter is searched for.
    return index == 0 ? std::string() : getInterfaceName(static_cast<uint32_t>(index));
}

std::string getTapAdapterName()
{
    AdaptersQuery query(kAfUnspec, kQueryAllFlags);
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW)
        return {};
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return {};
    }
    std::vector<std::string> candidates;
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        const std::string name = ansi(entry->FriendlyName);
        // A friendly name with this text wins at once, even if other candidates were collected
        // before it.
        if (contains(name, "KYV Adapter")) {
            KYV_LOG(LOG_INFO, "Found tap adapter with name KYV Adapter");
            return name;
        }
        if (contains(ansi(entry->Description), "TAP-Windows Adapter V9")) {
            candidates.push_back(name);
            KYV_LOG(LOG_INFO, "Found tap adapter with name " + name);
        }
    }
    if (candidates.empty())
        return {};
    std::string chosen;
    // Picks the smallest name in plain character order, in which digits are not read as numbers:
    // of "Ethernet 2" and "Ethernet 10" it takes "Ethernet 10".
    for (const auto& name : candidates) {
        if (chosen.empty() || name < chosen)
            chosen = name;
    }
    KYV_LOG(LOG_INFO, "Out of " + std::to_string(candidates.size()) + " adapters latest is " + chosen);
    return chosen;
}

// The IPsec interface is a PPP interface, which the connected-adapter filter
// drops, so IPsec searches every up adapter.
std::string getVpnIP(VpnType type)
{
    if (type == VpnType::None) {
        KYV_LOG(LOG_WARN, "getVpnIP: called but connectionType is noneType");
        return {};
    }
    KYV_LOG(LOG_DEBUG, "getVpnIP: calling getConnectedAdapters");
    auto adapters = type == VpnType::IPsec ? KYVAdapters::getAdapters() : KYVAdapters::getConnectedAdapters(true);
    for (const auto& adapter : adapters) {
        // The first adapter of this type decides, and its address is returned as it stands, even
        // when empty.
        if (adapter->isConnectionType(type))
            return adapter->getIpAddress();
    }
    KYV_LOG(LOG_WARN, "getVpnIP: Unable to find vpn adapter to get it's ip address");
    return {};
}

std::string getVpnIPv6()
{
    AdaptersQuery query(kAfInet6, kQueryAllFlags);
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW)
        return {};
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return {};
    }
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        const std::string name = ansi(entry->FriendlyName);
        const std::string description = ansi(entry->Description);
        // Any one of the three texts identifies the adapter: the first in the friendly name, the
        // other two in the description.
        if (!contains(name, "KYV Adapter") && !contains(description, "KYV Connection") &&
            !contains(description, "KYVTramvex Tunnel"))
            continue;
        KYV_LOG(LOG_INFO, "Found vpn device with name: " + name + " and description: " + description + " getting ipv6 address.");
        if (!entry->FirstUnicastAddress) {
            KYV_LOG(LOG_WARN, "No Unicast Addresses on device: " + name);
            // Another adapter further on may match as well, so the search continues. The same
            // happens when a match has addresses but none of them is IPv6.
            continue;
        }
        for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            if (unicast->Address.lpSockaddr->sa_family != kAfInet6)
                continue;
            // The first IPv6 address in the list is taken, whatever its scope; a link-local one
            // counts too.
            const std::string address = dotted(unicast->Address);
            KYV_LOG(LOG_INFO, "Adapter " + name + " has ipv6 address " + address);
            return address;
        }
    }
    KYV_LOG(LOG_WARN, "Unable to find vpn adapter to get it's ipv6 address");
    return {};
}

bool isAdapterNotDown(const std::string& nameText, bool& enumerationFailed)
{
    // Reset first, so that false as the result has two clear meanings: with this flag set the
    // adapters could not be listed, without it the adapter is down or was not found.
    enumerationFailed = false;
    AdaptersQuery query(kAfUnspec, kQueryAllFlags);
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW) {
        enumerationFailed = true;
        return false;
    }
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        enumerationFailed = true;
        return false;
    }
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        if (!contains(ansi(entry->FriendlyName), nameText))
            continue;
        KYV_LOG(LOG_INFO, "Found adapter, status is " + std::to_string(entry->OperStatus));
        // The first name that matches decides. Any state other than down gives true, so an adapter
        // that is dormant or in an unknown state counts as not down.
        return entry->OperStatus != IfOperStatusDown;
    }
    return false;
}

bool isValidIPv4(const std::string& text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void checkConnectedAdapters()
{
    KYV_LOG(LOG_DEBUG, "calling getConnectedAdapters");
    // The returned adapters are dropped; the call is made for what happens while they are
    // collected.
    KYVAdapters::getConnectedAdapters(false);
}

RouteEntry parseRoute(const std::string& text)
{
    auto pieces = VTString::split(text, " ");
    if (pieces.size() < 3) {
        KYV_LOG(LOG_ERROR, "Unable to get Route from " + text);
        return {};
    }
    return RouteEntry{pieces[0], pieces[1], pieces[2]};
}

} // namespace VTNetworking

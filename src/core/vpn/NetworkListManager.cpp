/*
 * Finds the connected network that belongs to a tunnel adapter and gives it the wanted category.
 * SetNetworkConnectionProfile asks GetNetwork for a network that matches twice, by description and
 * by adapter GUID, and only then reads and, if need be, changes the category under that GUID.
 * Failed calls of the list manager travel as ComError inside the class; createNetworkListManager
 * and SetNetworkConnectionProfile catch them and answer with null or false.
 */
#include "core/vpn/NetworkListManager.h"

#include "common/KYVLogger.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"
#include "platform/net/NetworkList.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

using kyv::platform::NetworkList;

namespace {

// The length check comes first because std::equal reads as many characters from b as a has. The
// cast to unsigned char keeps tolower defined for bytes above 127.
bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Result codes follow the HRESULT rule: negative means failure, while zero and positive values
// pass.
void check(int32_t result)
{
    if (result < 0)
        throw ComError(result);
}

} // namespace

ComError::ComError(int32_t result) : std::runtime_error(NetworkList::message(result)), m_result(result) { }

std::unique_ptr<NetworkListManager> NetworkListManager::NetworkListManagerImpl()
{
    // The private constructor is out of reach for std::make_unique, hence the plain new. If check
    // raises, the unique_ptr frees the object.
    std::unique_ptr<NetworkListManager> manager(new NetworkListManager());
    check(NetworkList::create());
    KYV_LOG(LOG_INFO, "NetworkListManagerImpl: created nlm com instance");
    return manager;
}

std::unique_ptr<NetworkListManager> createNetworkListManager()
{
    try {
        return NetworkListManager::NetworkListManagerImpl();
    } catch (const ComError& error) {
        KYV_LOG(LOG_ERROR, error.what());
        return nullptr;
    }
}

std::vector<NetworkListManager::Network> NetworkListManager::GetNetworks()
{
    KYV_LOG(LOG_DEBUG, "GetNetworks: getting connected networks");
    std::vector<NetworkList::Network> found;
    check(NetworkList::connectedNetworks(found));
    KYV_LOG(LOG_DEBUG, "GetNetworks: returning networks");
    std::vector<Network> networks;
    for (auto& network : found)
        networks.push_back(Network{std::move(network.description), std::move(network.connectionAdapterIds)});
    return networks;
}

std::string NetworkListManager::getAdapterGuid(const std::string& alias)
{
    using namespace kyv::platform;
    // Only the names and the link to the next adapter are read below, so the address and DNS lists
    // are left out of the answer.
    constexpr uint32_t kSkipAddressesAndDns = 15;
    uint32_t size = 0;
    // Asked without a buffer, the call reports the size it needs through ERROR_BUFFER_OVERFLOW.
    // Any other result means there is nothing to read, and the zero GUID is returned.
    if (IpHelper::GetAdaptersAddresses(kAfInet, kSkipAddressesAndDns, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
        return kZeroGuid;
    // The element type gives the buffer the alignment the adapter structures need, and the + 1
    // rounds the size up: with 16-byte elements, 1000 bytes become 62 + 1 elements, or 1008 bytes.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // The adapter list can grow between the two calls. The second then fails and the lookup ends
    // with the zero GUID instead of a retry.
    if (IpHelper::GetAdaptersAddresses(kAfInet, kSkipAddressesAndDns, nullptr, first, &size) != NO_ERROR)
        return kZeroGuid;
    for (auto* adapter = first; adapter; adapter = adapter->Next) {
        const std::string name = adapter->FriendlyName ? AnsiCodePage::fromWide(adapter->FriendlyName) : std::string();
        if (sameIgnoringCase(name, alias))
            return adapter->AdapterName ? adapter->AdapterName : kZeroGuid;
    }
    return kZeroGuid;
}

std::optional<NetworkListManager::Network> NetworkListManager::GetNetwork(const std::string& alias)
{
    std::vector<Network> networks = GetNetworks();
    KYV_LOG(LOG_INFO, "GetNetwork: matching on network adapter description");
    // Points into networks, which must stay unchanged until the copy is returned.
    const Network* match = nullptr;
    for (const auto& network : networks) {
        if (sameIgnoringCase(network.description, alias)) {
            KYV_LOG(LOG_INFO, "GetNetwork: adapter matches interface alias " + alias);
            match = &network;
            break;
        }
        KYV_LOG(LOG_INFO, "GetNetwork: interface alias does not match adapter description " + network.description);
    }
    if (!match) {
        KYV_LOG(LOG_INFO, "GetNetwork: failed to find adapter match");
        KYV_LOG(LOG_WARN, "GetNetwork: failed to match the interface alias " + alias);
        return std::nullopt;
    }
    const std::string guid = getAdapterGuid(alias);
    // Checked before the comparison, so that the "not found" GUID is never matched against a
    // connection's id.
    if (guid == kZeroGuid) {
        KYV_LOG(LOG_WARN, "GetNetwork: no guid");
        return std::nullopt;
    }
    KYV_LOG(LOG_INFO, "GetNetwork: getting network connections");
    KYV_LOG(LOG_INFO, "GetNetwork: matching on network guid");
    for (const auto& id : match->connectionAdapterIds) {
        if (sameIgnoringCase(id, guid)) {
            KYV_LOG(LOG_INFO, "GetNetwork: adapter guid match");
            return *match;
        }
    }
    KYV_LOG(LOG_INFO, "GetNetwork: failed to find network guid match");
    KYV_LOG(LOG_WARN, "GetNetwork: adapter guid match not found");
    return std::nullopt;
}

bool NetworkListManager::SetNetworkConnectionProfile(NetworkListManager* manager, const std::string& alias, bool domain)
{
    if (!manager) {
        KYV_LOG(LOG_ERROR, "Network list manager object is invalid");
        return false;
    }
    // Stays empty both when no network matches and when GetNetwork raises, so one check below
    // covers both.
    std::optional<Network> network;
    try {
        network = manager->GetNetwork(alias);
    } catch (const ComError& error) {
        KYV_LOG(LOG_ERROR, error.what());
    }
    if (!network) {
        KYV_LOG(LOG_ERROR, "Unable to find the interface");
        return false;
    }
    KYV_LOG(LOG_INFO, "SetNetworkConnectionProfile: getting category");
    const uint32_t target = domain ? kCategoryDomainAuthenticated : kCategoryPrivate;
    // The network is named by the connection that matched the adapter.
    const std::string id = getAdapterGuid(alias);
    uint32_t category = 0;
    int32_t result = NetworkList::getCategory(id, category);
    // The category is written only when it differs, and a failed read skips the write. Either
    // failure is reported by the check that follows.
    if (result >= 0 && category != target)
        result = NetworkList::setCategory(id, target);
    if (result < 0) {
        KYV_LOG(LOG_ERROR, NetworkList::message(result));
        return false;
    }
    KYV_LOG(LOG_INFO, "SetNetworkConnectionProfile: set category success");
    return true;
}

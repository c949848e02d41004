/*
 * Takes the system's IPv4 adapter list through AdaptersQuery, keeps the entries a filter accepts
 * and answers lookups on them. enumerateAdapters makes the system query; the other listing
 * functions give it a filter, and the lookups by index, description or address walk getAdapters,
 * so they see only adapters that are up. Nothing is kept between calls. To a caller, a failed
 * query looks like a device without adapters.
 */
#include "corelib/KYVAdapters.h"

#include "common/KYVLogger.h"
#include "corelib/AdaptersQuery.h"
#include "corelib/VTString.h"

#include <json-c/json.h>

using namespace kyv::platform;

namespace KYVAdapters {

AdapterList enumerateAdapters(AdapterFilter filter)
{
    AdaptersQuery query(kAfInet, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER);
    // GetAdaptersAddresses reports the buffer size it needs by failing with ERROR_BUFFER_OVERFLOW,
    // so here that error is the good answer and anything else, even success, means there is no
    // list to read.
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW) {
        KYV_LOG(LOG_ERROR, "Unable to get connected adapter ip addresses, GetAdaptersAddresses returned error: " + std::to_string(query.sizeAnswer()));
        return {};
    }
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return {};
    }
    AdapterList adapters;
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        if (filter(entry))
            adapters.push_back(AdapterInfoImpl::makeShared(entry));
    }
    return adapters;
}

AdapterList getAdapters()
{
    return enumerateAdapters([](const IP_ADAPTER_ADDRESSES* entry) { return entry->OperStatus == IfOperStatusUp; });
}

AdapterList getConnectedAdapters(bool includeVirtual)
{
    return enumerateAdapters([includeVirtual](const IP_ADAPTER_ADDRESSES* entry) {
        if (entry->OperStatus != IfOperStatusUp)
            return false;
        if (entry->IfType == IF_TYPE_ETHERNET_CSMACD || entry->IfType == IF_TYPE_IEEE80211)
            return true;
        if (entry->IfType == IF_TYPE_PROP_VIRTUAL && includeVirtual)
            return true;
        // Reached by up adapters of other types, such as loopback, and by proprietary virtual ones
        // when includeVirtual is false. The record is made just for the log text.
        KYV_LOG(LOG_DEBUG, "found unusual adapter " + AdapterInfoImpl::makeShared(entry)->toString());
        return false;
    });
}

std::shared_ptr<IAdapterInfo> getAdapterByIndex(uint64_t index)
{
    // An adapter that exists but is down gives nullptr, the same as an unknown index.
    for (const auto& adapter : getAdapters()) {
        if (adapter->getIndex() == index)
            return adapter;
    }
    return nullptr;
}

std::vector<uint64_t> findAdaptersByDescription(const std::string& text)
{
    std::vector<uint64_t> indexes;
    for (const auto& adapter : getAdapters()) {
        // A case-sensitive substring match; an empty text matches every adapter that is up.
        if (adapter->getDescription().find(text) == std::string::npos)
            continue;
        KYV_LOG(LOG_DEBUG, "found adapter " + std::to_string(adapter->getIndex()) + " with name " + adapter->getName() + " and description " + adapter->getDescription());
        indexes.push_back(adapter->getIndex());
    }
    return indexes;
}

std::string adaptersToJson(const AdapterList& adapters)
{
    json_object* object = json_object_new_object();
    if (!object)
        return {};
    for (const auto& adapter : adapters) {
        if (!adapter->isExcluded())
            adapter->addToJson(object);
    }
    // The text belongs to the JSON object, so it is copied before json_object_put frees it.
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_SPACED);
    json_object_put(object);
    KYV_LOG(LOG_DEBUG, "adapters are " + text);
    return text;
}

// Compared whole: as a substring 10.0.0.1 would also claim 10.0.0.15 and
// send routes and filters to the wrong interface.
std::string getAdapterIndexForIp(const std::string& text)
{
    const std::string wanted = VTString::trim(text, " \t");
    for (const auto& adapter : getAdapters()) {
        const std::string ip = adapter->getIpAddress();
        // An adapter without an address is skipped first; otherwise a blank text, trimmed to
        // nothing, would match it.
        if (ip.empty() || ip != wanted)
            continue;
        KYV_LOG(LOG_DEBUG, "found adapter " + std::to_string(adapter->getIndex()) + " with name " + adapter->getName() + " and description " + adapter->getDescription());
        return std::to_string(adapter->getIndex());
    }
    KYV_LOG(LOG_WARN, "Unable to find adapter with ip address " + text + " to get it's index for specific ip routes");
    return "-1";
}

} // namespace KYVAdapters

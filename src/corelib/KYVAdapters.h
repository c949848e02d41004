#pragma once

#include "corelib/AdapterInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The device's adapters as records, enumerated afresh on every call.
namespace KYVAdapters {

using AdapterList = std::vector<std::shared_ptr<IAdapterInfo>>;
// Keeps an adapter when it answers true; an empty filter is a programming error.
using AdapterFilter = std::function<bool(const kyv::platform::IP_ADAPTER_ADDRESSES*)>;

AdapterList enumerateAdapters(AdapterFilter filter);
// Every adapter that is up.
AdapterList getAdapters();
// Up Ethernet and Wi-Fi adapters, and up proprietary virtual ones when includeVirtual.
AdapterList getConnectedAdapters(bool includeVirtual);
std::shared_ptr<IAdapterInfo> getAdapterByIndex(uint64_t index);
std::vector<uint64_t> findAdaptersByDescription(const std::string& text);
// The adapters' IPv4 addresses as the JSON text of the interface report.
std::string adaptersToJson(const AdapterList& adapters);
// The index, in decimal, of the first up adapter whose first IPv4 address is
// the text (blanks around it ignored); "-1" when none.
std::string getAdapterIndexForIp(const std::string& text);

} // namespace KYVAdapters

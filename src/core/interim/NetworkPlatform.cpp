/*
 * Keeps a process-wide list of adapter records behind one mutex and answers the adapter look-ups
 * from it, so a caller sees what setInterimAdapters stored last. The look-ups take a copy through
 * interimAdapters() and walk it with the lock released, so a replacement made meanwhile shows only
 * in the next call. Until something is seeded the list is empty: the look-ups return empty vectors
 * and the index conversion answers 2. The two routing and prompt calls share none of this state
 * and only log.
 */
#include "core/interim/InterfaceLuid.h"
#include "core/interim/KYVAdapters.h"
#include "core/interim/NetworkPlatform.h"

#include "common/KYVLogger.h"

#include <atomic>
#include <mutex>

namespace {

// Guards g_adapters. It is not recursive, so setInterimAdapters and interimAdapters must not be
// called with it held.
std::mutex g_adaptersMutex;
std::vector<KYVAdapters::InterimAdapter> g_adapters;

// Owns a copy of its adapter, so a record already handed out stays valid and unchanged when the
// list is replaced.
class InterimAdapterInfo : public IAdapterInfo {
public:
    explicit InterimAdapterInfo(KYVAdapters::InterimAdapter adapter) : m_adapter(std::move(adapter)) { }
    std::string getName() const override { return m_adapter.name; }
    std::string getDescription() const override { return m_adapter.description; }
    bool isExcluded() const override { return false; }
    // The match is case-sensitive: "Virtual Ethernet" counts as virtual, "virtual ethernet" does
    // not.
    bool isVirtual() const override { return m_adapter.description.find("Virtual") != std::string::npos; }

private:
    KYVAdapters::InterimAdapter m_adapter;
};

} // namespace

void KYVAdapters::setInterimAdapters(std::vector<InterimAdapter> adapters)
{
    std::lock_guard lock(g_adaptersMutex);
    g_adapters = std::move(adapters);
}

std::vector<KYVAdapters::InterimAdapter> KYVAdapters::interimAdapters()
{
    std::lock_guard lock(g_adaptersMutex);
    return g_adapters;
}

std::vector<std::shared_ptr<IAdapterInfo>> KYVAdapters::getConnectedAdapters(bool includeOwnAdapters)
{
    std::vector<std::shared_ptr<IAdapterInfo>> records;
    for (const auto& adapter : interimAdapters())
        if (adapter.physical || includeOwnAdapters)
            records.push_back(std::make_shared<InterimAdapterInfo>(adapter));
    if (records.empty())
        KYV_LOG(LOG_DEBUG, "getConnectedAdapters: the host's adapters cannot be read yet, no adapter listed");
    return records;
}

std::vector<unsigned> KYVAdapters::findAdaptersByDescription(const std::string& description)
{
    std::vector<unsigned> indexes;
    for (const auto& adapter : interimAdapters()) {
        // An empty description is found at position 0 of any text, so it matches every adapter.
        if (adapter.description.find(description) == std::string::npos)
            continue;
        KYV_LOG(LOG_DEBUG, "findAdaptersByDescription: found adapter " + std::to_string(adapter.index) + " " + adapter.name + " " + adapter.description);
        indexes.push_back(adapter.index);
    }
    return indexes;
}

uint32_t convertInterfaceIndexToLuid(uint32_t interfaceIndex, uint64_t& luid)
{
    // The first match wins when an index is seeded twice. On the answer 2, luid is left untouched,
    // so callers must check the result before reading it.
    for (const auto& adapter : KYVAdapters::interimAdapters())
        if (adapter.index == interfaceIndex) {
            luid = adapter.luid;
            return 0;
        }
    return 2;
}

bool VTNetworking::removeBadTestNetRoutes()
{
    KYV_LOG(LOG_DEBUG, "removeBadTestNetRoutes: not available yet, no route removed");
    return false;
}

void VTNetworking::setNewNetworkPrompt(bool)
{
    // Asked on every connection attempt; once is enough to say so.
    static std::atomic<bool> told{false};
    // exchange returns the previous value, so of several threads arriving together just one sees
    // false and logs.
    if (!told.exchange(true))
        KYV_LOG(LOG_DEBUG, "setNewNetworkPrompt: not available yet, the new-network prompt is left as it is");
}

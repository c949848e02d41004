#pragma once

#include "core/protection/PortExceptionMap.h"
#include "platform/filtering/FilterEngine.h"
#include "platform/filtering/FirewallPolicy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The core service's access to the filtering platform: one process-wide
// engine handle in a dynamic session, so every filter the core adds lives
// exactly as long as that session (closed at clean-up, or ended with the
// process). Each rule set is one write transaction under m_mutex; filters
// are found again only by their display name.
class KYVPacketFilter {
public:
    using FilterEngine = kyv::platform::FilterEngine;
    using Guid = kyv::platform::Guid;
    using Filter = kyv::platform::Filter;
    using PortMap = PortExceptionMap;

    // None when no engine session can be opened.
    static KYVPacketFilter* getInstance();
    // Closes the engine handle and with it every filter the core added.
    static void closeSession();

    // One adapter kind's share of a document: its ranges on each of its indexes.
    struct AdapterSet {
        std::vector<uint64_t> indexes;
        std::vector<std::string> ranges;
        uint8_t weight = 0;
        bool permit = false;
        std::u16string displayName;
    };
    // LAN ZeroTrust in one transaction: the ZeroTrust filters there go and
    // this document's come (blackholes, the exception ranges of each
    // direction, the adapter sets); true when it was committed.
    static bool replaceLZTFirewallRules(const std::vector<std::string>& blackholes, const PortMap& inbound,
                                        const PortMap& outbound, const std::vector<AdapterSet>& adapters);
    // The up adapters whose description contains the text; none is logged.
    static std::vector<uint64_t> adaptersByDescription(const std::string& description);

    // The connected physical adapters' indexes (virtual and excluded ones
    // passed over), each adapter's description looked up among the up
    // adapters; an index may come more than once. None is logged.
    static std::vector<uint64_t> lanAdapterIndexes();
    // The tunnel filter document in one transaction: the tunnel WFP filters
    // there go and these sets come; true when it was committed.
    static bool replaceTunnelWFPFirewallRules(const std::vector<AdapterSet>& sets);

    // Confines the remote port to the tunnel adapter: a permit there,
    // committed before the block on every interface.
    static bool addWireguardFirewallRules(const std::string& port, const std::string& interfaceIndex);
    static bool createPortAdapterPermitRules(const std::string& interfaceIndex, const std::string& port, uint8_t weight,
                                             const std::u16string& displayName);
    static bool createPortBlockRules(const std::string& port, uint8_t weight, const std::u16string& displayName);

    // True when the removal ran and matched nothing; a removal that deleted
    // filters answers false. Filters match by name whoever added them.
    static bool removeZeroTrustFirewallRules();
    static void removeWireguardFirewallRules();
    static void removeOVPNDNSFirewallRules();
    // An older version's firewall rule and persistent filters, on an engine
    // handle of its own; true when nothing was left to remove.
    static bool removeLegacyNotificationFilters();

    // "a.b.c.d" or "a.b.c.d/prefix"; address and mask in host byte order.
    static bool parseCIDR(std::string range, uint32_t& address, uint32_t& mask);
    // The creation status; COM must be initialised on the calling thread.
    static int32_t getFirewallPolicy(std::unique_ptr<kyv::platform::FirewallPolicy>& out);
    // Every filter of the layer, of any session or process.
    static uint32_t FindMatchingFilters(FilterEngine::Handle engine, const Guid& layer, std::vector<Filter>& out);

private:
    KYVPacketFilter();
    void openSession();

    // Runs body in one write transaction on m_engine under m_mutex. False
    // when there is no engine or the begin failed. A body answering false
    // aborts when abortLine is given (committing otherwise); committed
    // tells whether the commit succeeded.
    static bool inTransaction(const std::string& operation, const std::string& beginFailure,
                              const std::string& abortLine, const std::function<bool(KYVPacketFilter&)>& body,
                              bool& committed);

    // refused, when given, counts the deletes the engine refused.
    bool removeFiltersByName(const Guid& layer, int32_t& removed, const std::u16string& name,
                             int32_t* refused = nullptr);
    bool removeZeroTrustLayers(int32_t& removed, int32_t* refused = nullptr);
    bool removeOVPNDNSLayerFilters(const Guid& layer);
    bool removeWireguardLayerFilters(const Guid& layer);
    // Deletes the layer's filters whose display name contains name; false
    // when the layer could not be enumerated or a delete was refused.
    bool removeCollected(const Guid& layer, const std::u16string& name);
    static bool removeLegacyLayerFilters(const Guid& layer, FilterEngine::Handle engine, int32_t& removed);
    static bool removeByName(FilterEngine::Handle engine, const Guid& layer, int32_t& removed,
                             const std::u16string& name, bool alwaysReport, int32_t* refused = nullptr);

    void addLZTBlackholeFilters(const std::vector<std::string>& ranges);
    void addLZTPortFilters(bool outbound, const PortMap& ports);
    bool addAdapterFilters(bool permit, const std::vector<std::string>& ranges, uint32_t interfaceIndex,
                           uint8_t weight, const std::u16string& displayName);
    bool addPortAdapterPermitFilters(const std::string& interfaceIndex, const std::string& port, uint8_t weight,
                                     const std::u16string& displayName);
    bool addPortBlockFilters(const std::string& port, uint8_t weight, const std::u16string& displayName);
    static bool removeWithCounter(const std::string& operation, const std::string& firstLine,
                                  const std::string& lastLine,
                                  const std::function<bool(KYVPacketFilter&, int32_t&)>& removeLayers);

    std::mutex m_mutex;
    FilterEngine::Handle m_engine = 0;
    kyv::platform::FilterSession m_session;
};

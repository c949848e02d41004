/*
 * Adds and removes Windows Filtering Platform filters for LAN ZeroTrust, for address ranges on
 * single adapters and for the WireGuard port. Filters are recognised later only by layer and
 * display name. The replace, create and remove operations pass a body to inTransaction(), which
 * gets the shared instance, takes its lock and ends the transaction; the helpers called from the
 * body use m_engine and rely on that lock. The shared session is dynamic, so its filters vanish
 * when it closes. The legacy clean-up stands apart, with the COM firewall policy and an ordinary
 * session of its own.
 */
#include "core/protection/KYVPacketFilter.h"

#include "common/DecimalText.h"
#include "common/KYVLogger.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTString.h"
#include "platform/net/IpHelper.h"
#include "platform/system/Com.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>

using namespace kyv::platform;

namespace {

// Removal looks for these texts anywhere inside a filter's display name. A name used for adding
// must therefore contain the text its removal searches for, and must not contain that of another
// rule set.
const std::u16string kZeroTrustName = u"KYV LAN ZeroTrust";
const std::u16string kWireguardName = u"KYVTramvex";
const std::u16string kOpenVpnName = u"OpenVPN";
const std::u16string kLegacyName = u"KYVNotifications";
const std::string kLegacyRuleName = "KYVNotifications";
const std::string kBeginFailure = "FIREWALL: cannot create write transation";

std::string signedText(uint32_t status)
{
    // Status codes from 0x80000000 up are logged as negative numbers: 0x80320009 appears as
    // -2144206839.
    return std::to_string(static_cast<int32_t>(status));
}

// A name or description that does not convert must not stop a removal.
std::string utf8(const std::u16string& text)
{
    try {
        return VTString::toUtf8(text);
    } catch (const std::range_error&) {
        return {};
    }
}

// A decimal integer as strtol reads it, none outside the signed 32-bit range.
std::optional<int32_t> leadingInteger(const std::string& text)
{
    const std::optional<int64_t> value = readDecimal(text);
    // Checked before the cast, which would otherwise wrap: 4294967297 would pass as 1.
    if (!value || *value < INT_MIN || *value > INT_MAX)
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

FilterCondition rangeCondition(uint32_t address, uint32_t mask)
{
    FilterCondition condition;
    condition.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    condition.type = FWP_V4_ADDR_MASK;
    condition.value = address;
    condition.mask = mask;
    return condition;
}

// The type has to be the one the engine expects for the field (FWP_UINT16 for a port, FWP_UINT8
// for a protocol, FWP_UINT64 for a LUID), or adding the filter fails.
FilterCondition numberCondition(const Guid& field, uint32_t type, uint64_t value)
{
    FilterCondition condition;
    condition.fieldKey = field;
    condition.type = type;
    condition.value = value;
    return condition;
}

// The filter template every rule set fills: default sublayer, 4-bit weight,
// no flags, so the filter belongs to the dynamic session.
Filter filterTemplate(const std::u16string& displayName, const Guid& layer, uint8_t weight, bool permit)
{
    Filter filter;
    filter.displayName = displayName;
    filter.layerKey = layer;
    // As FWP_UINT8 the weight is a range from 0 to 15. Within one sublayer the filters with higher
    // weight are evaluated first and the first permit or block decides, so a permit at 15 is an
    // exception to a block at 5. The template has no conditions; a caller that adds none gets a
    // filter matching all traffic of the layer.
    filter.weightType = FWP_UINT8;
    filter.weight = weight;
    filter.actionType = permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    return filter;
}

uint8_t protocolNumber(const std::string& name)
{
    if (name == "udp")
        return 17;
    if (name == "icmp")
        return 1;
    // Any other text counts as TCP, including "UDP" in capitals, since the comparison is
    // case-sensitive.
    return 6;
}

} // namespace

KYVPacketFilter::KYVPacketFilter()
{
    // The engine deletes what was added through a dynamic session when that session ends, even if
    // the process dies without closing it.
    m_session.flags = FWPM_SESSION_FLAG_DYNAMIC;
}

// The object is created once and never deleted, but its session is opened on demand: a call that
// finds none tries again, so an earlier failure is not final. Null means that there is still no
// session. The lock is released on return, so a caller has to take it again and look at m_engine
// once more.
KYVPacketFilter* KYVPacketFilter::getInstance()
{
    static std::once_flag once;
    static KYVPacketFilter* instance = nullptr;
    std::call_once(once, [] { instance = new KYVPacketFilter(); });
    std::lock_guard lock(instance->m_mutex);
    if (instance->m_engine == 0)
        instance->openSession();
    if (instance->m_engine == 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: Failed to create WFP transaction");
        return nullptr;
    }
    return instance;
}

void KYVPacketFilter::openSession()
{
    uint32_t status = FilterEngine::open(RPC_C_AUTHN_WINNT, &m_session, m_engine);
    if (status != 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: FwpmEngineOpen0 failed with status " + signedText(status));
        // Zero is the sign for "no session" that the other methods test. The caller holds m_mutex.
        m_engine = 0;
    }
}

void KYVPacketFilter::closeSession()
{
    KYVPacketFilter* filter = getInstance();
    if (!filter)
        return;
    std::lock_guard lock(filter->m_mutex);
    if (filter->m_engine != 0) {
        // Closing also drops the filters of the dynamic session. The object itself stays, and the
        // next getInstance() opens a new session without them.
        FilterEngine::close(filter->m_engine);
        filter->m_engine = 0;
    }
}

bool KYVPacketFilter::inTransaction(const std::string& operation, const std::string& beginFailure,
                                    const std::string& abortLine, const std::function<bool(KYVPacketFilter&)>& body,
                                    bool& committed)
{
    // The return value and committed say different things: true means the commit was attempted,
    // and only committed tells whether the engine accepted it. Callers that must know the rules
    // are in force have to look at committed.
    committed = false;
    KYVPacketFilter* filter = getInstance();
    if (!filter)
        return false;
    std::lock_guard lock(filter->m_mutex);
    // closeSession() may have run after getInstance() released the lock and before it was taken
    // here.
    if (filter->m_engine == 0)
        return false;
    if (FilterEngine::transactionBegin(filter->m_engine, 0) != 0) {
        KYV_LOG(LOG_INFO, beginFailure);
        return false;
    }
    // A body that returns false aborts the transaction only if there is an abort line. With an
    // empty one, whatever the body did is still committed, so such callers keep their own success
    // flag.
    if (!body(*filter) && !abortLine.empty()) {
        KYV_LOG(LOG_INFO, abortLine);
        FilterEngine::transactionAbort(filter->m_engine);
        return false;
    }
    uint32_t status = FilterEngine::transactionCommit(filter->m_engine);
    if (status != 0)
        KYV_LOG(LOG_ERROR, "could not " + operation + ":" + VTString::toHexString(status));
    committed = status == 0;
    return true;
}

// Lists every filter of the layer, whoever added it, because the template names no provider and no
// conditions. Callers have to pick out their own by display name.
uint32_t KYVPacketFilter::FindMatchingFilters(FilterEngine::Handle engine, const Guid& layer, std::vector<Filter>& out)
{
    out.clear();
    FilterEnumTemplate enumTemplate;
    enumTemplate.layerKey = layer;
    enumTemplate.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
    enumTemplate.flags = 0;
    // All bits set means that filters of any action are listed, permits as well as blocks.
    enumTemplate.actionMask = 0xffffffffu;
    FilterEngine::EnumHandle handle;
    uint32_t status = FilterEngine::filterCreateEnumHandle(engine, &enumTemplate, handle);
    if (status != 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: FwpmFilterCreateEnumHandle0 failed with status " + std::to_string(status));
        return status;
    }
    // The largest possible count asks for all filters in a single call, so there is no loop over
    // pages.
    status = FilterEngine::filterEnum(engine, handle, 0xffffffffu, out);
    if (status != 0)
        KYV_LOG(LOG_ERROR, "FIREWALL: FwpmFilterEnum0 failed with status " + std::to_string(status));
    // The enumeration handle is released after a failed listing too; only a failed creation
    // returns earlier.
    FilterEngine::filterDestroyEnumHandle(engine, handle);
    return status;
}

// Returns false only when the layer cannot be listed. A filter that cannot be deleted is logged,
// counted in refused if the caller passed it, and does not stop the others. removed is added to,
// not set, so over several layers the logged number is the running total.
bool KYVPacketFilter::removeByName(FilterEngine::Handle engine, const Guid& layer, int32_t& removed,
                                   const std::u16string& name, bool alwaysReport, int32_t* refused)
{
    std::vector<Filter> filters;
    uint32_t status = FindMatchingFilters(engine, layer, filters);
    if (status != 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: FindMatchingFilters failed with status " + signedText(status));
        return false;
    }
    for (const Filter& filter : filters) {
        if (filter.displayName.find(name) == std::u16string::npos)
            continue;
        status = FilterEngine::filterDeleteById(engine, filter.filterId);
        if (status == 0) {
            ++removed;
            continue;
        }
        if (refused)
            ++*refused;
        KYV_LOG(LOG_ERROR, "FIREWALL: FwpmFilterDeleteById0 for " + utf8(filter.description) + " " + utf8(filter.displayName) + " failed with status " + signedText(status));
    }
    if (removed > 0 || alwaysReport)
        KYV_LOG(LOG_INFO, "FIREWALL: removed " + std::to_string(removed) + " filters");
    return true;
}

bool KYVPacketFilter::removeFiltersByName(const Guid& layer, int32_t& removed, const std::u16string& name,
                                          int32_t* refused)
{
    if (m_engine == 0)
        return false;
    // Without a refused counter the caller cannot tell that a filter stayed behind, so those who
    // need a complete removal have to pass one.
    return removeByName(m_engine, layer, removed, name, false, refused);
}

bool KYVPacketFilter::removeLegacyLayerFilters(const Guid& layer, FilterEngine::Handle engine, int32_t& removed)
{
    return removeByName(engine, layer, removed, kLegacyName, true);
}

bool KYVPacketFilter::removeOVPNDNSLayerFilters(const Guid& layer)
{
    return removeCollected(layer, kOpenVpnName);
}

bool KYVPacketFilter::removeWireguardLayerFilters(const Guid& layer)
{
    return removeCollected(layer, kWireguardName);
}

// Stricter than removeByName(): one failed deletion makes the whole call fail. No matching filter
// is a success, as 0 of 0 were removed.
bool KYVPacketFilter::removeCollected(const Guid& layer, const std::u16string& name)
{
    std::vector<Filter> filters;
    uint32_t status = FindMatchingFilters(m_engine, layer, filters);
    if (status != 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: FindMatchingFilters failed with status " + signedText(status));
        return false;
    }
    std::vector<uint64_t> ids;
    for (const Filter& filter : filters) {
        if (filter.displayName.find(name) == std::u16string::npos)
            continue;
        ids.push_back(filter.filterId);
        KYV_LOG(LOG_INFO, "attempting to delete filter " + utf8(filter.description) + " " + utf8(filter.displayName));
    }
    int32_t removed = 0;
    for (uint64_t id : ids) {
        if (FilterEngine::filterDeleteById(m_engine, id) == 0)
            ++removed;
        else
            KYV_LOG(LOG_ERROR, "FIREWALL: FwpmFilterDeleteById0 failed");
    }
    KYV_LOG(LOG_INFO, "FIREWALL: removed " + std::to_string(removed) + " filters");
    // A refused delete fails the removal: its transaction is aborted, so the
    // whole set stays in the engine for the next removal to find again.
    return removed == static_cast<int32_t>(ids.size());
}

bool KYVPacketFilter::parseCIDR(std::string range, uint32_t& address, uint32_t& mask)
{
    std::string addressPart = range;
    std::string prefixText = "32";
    if (size_t slash = range.find('/'); slash != std::string::npos) {
        addressPart = range.substr(0, slash);
        prefixText = range.substr(slash + 1);
    }
    std::optional<int32_t> prefix = leadingInteger(prefixText);
    // A prefix or octet out of range would make the filter cover an
    // unrelated address, so it fails the parse like a malformed text.
    if (!prefix || *prefix < 0 || *prefix > 32)
        return false;
    std::vector<std::string> pieces = VTString::split(addressPart, ".");
    if (pieces.size() < 4)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        std::optional<int32_t> octet = leadingInteger(pieces[i]);
        if (!octet || *octet < 0 || *octet > 255)
            return false;
        value = (value << 8) | static_cast<uint32_t>(*octet);
    }
    address = value;
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. /32 shifts
    // by 0 and keeps all bits; /8 shifts by 24 and gives 0xFF000000.
    mask = *prefix == 0 ? 0 : 0xffffffffu << (32 - *prefix);
    return true;
}

int32_t KYVPacketFilter::getFirewallPolicy(std::unique_ptr<FirewallPolicy>& out)
{
    int32_t status = FirewallPolicy::create(out);
    if (status < 0)
        KYV_LOG(LOG_ERROR, "CoCreateInstance for INetFwPolicy2 failed: " + std::to_string(status));
    return status;
}

// LAN ZeroTrust

bool KYVPacketFilter::replaceLZTFirewallRules(const std::vector<std::string>& blackholes, const PortMap& inbound,
                                              const PortMap& outbound, const std::vector<AdapterSet>& adapters)
{
    bool committed = false;
    // Old filters go and new ones come in a single transaction, so there is no moment without
    // rules, and an abort leaves the previous set in force. A single filter that cannot be added
    // is only logged: a true result means that the set was committed, not that each range got its
    // filter.
    inTransaction(
        "replaceLZTFirewallRules", kBeginFailure, "FIREWALL: aborting transaction",
        [&](KYVPacketFilter& filter) {
            // A filter of the set before that stays would be there twice.
            int32_t removed = 0, refused = 0;
            if (!filter.removeZeroTrustLayers(removed, &refused) || refused > 0)
                return false;
            KYV_LOG(LOG_DEBUG, "FIREWALL: blackhole ranges");
            filter.addLZTBlackholeFilters(blackholes);
            KYV_LOG(LOG_DEBUG, "FIREWALL: inbound lzt port filters");
            filter.addLZTPortFilters(false, inbound);
            KYV_LOG(LOG_DEBUG, "FIREWALL: outbound lzt port filters");
            filter.addLZTPortFilters(true, outbound);
            // These sets bring their own display name. It has to contain kZeroTrustName, or the
            // next replacement will not find and remove their filters.
            for (const AdapterSet& set : adapters)
                for (uint64_t index : set.indexes)
                    filter.addAdapterFilters(set.permit, set.ranges, static_cast<uint32_t>(index), set.weight,
                                             set.displayName);
            return true;
        },
        committed);
    return committed;
}

std::vector<uint64_t> KYVPacketFilter::adaptersByDescription(const std::string& description)
{
    std::vector<uint64_t> indexes = KYVAdapters::findAdaptersByDescription(description);
    // Not treated as an error here: an adapter set without indexes simply adds no filters.
    if (indexes.empty())
        KYV_LOG(LOG_INFO, "FIREWALL: cannot find adapter index for adapter with description " + description);
    return indexes;
}

void KYVPacketFilter::addLZTBlackholeFilters(const std::vector<std::string>& ranges)
{
    // There is no interface condition, so the block holds on every adapter. Sets from
    // addAdapterFilters() work in the same layer and need a weight above 4 to permit part of such
    // a range.
    Filter filter = filterTemplate(kZeroTrustName, FWPM_LAYER_OUTBOUND_IPPACKET_V4, 4, false);
    for (const std::string& range : ranges) {
        uint32_t address = 0, mask = 0;
        if (!parseCIDR(range, address, mask))
            continue;
        // The one filter object is reused, so its conditions are replaced for each range, not
        // appended.
        filter.conditions = {rangeCondition(address, mask)};
        uint64_t id = 0;
        if (uint32_t status = FilterEngine::filterAdd(m_engine, filter, &id))
            KYV_LOG(LOG_ERROR, "FIREWALL: Failed to add rule to block lan subnet, error code: " + std::to_string(status));
    }
}

void KYVPacketFilter::addLZTPortFilters(bool outbound, const PortMap& ports)
{
    const Guid layer = outbound ? FWPM_LAYER_ALE_AUTH_CONNECT_V4 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    // The port that matters is the one of the side being connected to: the peer's for outbound
    // connections, this device's own for inbound ones.
    const Guid portField = outbound ? FWPM_CONDITION_IP_REMOTE_PORT : FWPM_CONDITION_IP_LOCAL_PORT;
    const std::string direction = outbound ? "outbound" : "inbound";
    for (const auto& [range, protocols] : ports) {
        uint32_t address = 0, mask = 0;
        if (!parseCIDR(range, address, mask)) {
            KYV_LOG(LOG_ERROR, "could not parse exception cidr:" + range + " skipping" + " " + direction);
            continue;
        }
        Filter block = filterTemplate(kZeroTrustName, layer, 5, false);
        block.conditions = {rangeCondition(address, mask)};
        KYV_LOG(LOG_DEBUG, "FIREWALL: adding ALE block for cidr " + range + " " + direction);
        uint64_t id = 0;
        if (uint32_t status = FilterEngine::filterAdd(m_engine, block, &id)) {
            KYV_LOG(LOG_ERROR, "FIREWALL: Failed to add rule to block lan subnet on stream layer, error code: " + std::to_string(status));
            // The permits are exceptions to this block, so they are left out when it could not be
            // added.
            continue;
        }
        for (const auto& [protocol, portList] : protocols) {
            Filter permit = filterTemplate(kZeroTrustName, layer, 15, true);
            permit.conditions = {rangeCondition(address, mask),
                                 numberCondition(FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, protocolNumber(protocol))};
            // Conditions on the same field are alternatives, while different fields must all
            // match, so one filter covers all ports of a protocol. ICMP has no ports and is
            // permitted as a whole, whatever the list holds; an empty list for another protocol
            // also leaves out the port condition.
            if (protocol != "icmp")
                for (uint16_t port : portList)
                    permit.conditions.push_back(numberCondition(portField, FWP_UINT16, port));
            KYV_LOG(LOG_DEBUG, "FIREWALL: adding filters for protocol:" + protocol + " " + direction);
            if (uint32_t status = FilterEngine::filterAdd(m_engine, permit, &id))
                KYV_LOG(LOG_ERROR, "FIREWALL: Failed to add rule to allow lan subnet on ALE layer + port, error code: " + std::to_string(status));
        }
    }
}

// Adapter range sets

std::vector<uint64_t> KYVPacketFilter::lanAdapterIndexes()
{
    KYV_LOG(LOG_DEBUG, "calling getConnectedAdapters");
    std::vector<uint64_t> indexes;
    for (const auto& adapter : KYVAdapters::getConnectedAdapters(false)) {
        if (adapter->isExcluded())
            continue;
        if (adapter->isVirtual()) {
            KYV_LOG(LOG_INFO, "Skipping virtual adapter " + adapter->getName());
            continue;
        }
        // The lookup goes by description and can return several indexes for one adapter; all of
        // them are kept.
        for (uint64_t index : KYVAdapters::findAdaptersByDescription(adapter->getDescription()))
            indexes.push_back(index);
    }
    if (indexes.empty())
        KYV_LOG(LOG_INFO, "FIREWALL: cannot find adapter index for adapters");
    return indexes;
}

bool KYVPacketFilter::replaceTunnelWFPFirewallRules(const std::vector<AdapterSet>& sets)
{
    KYV_LOG(LOG_INFO, "FIREWALL: Removing tunnel WFP firewall rules");
    bool committed = false;
    // As with the ZeroTrust rules, removal and adding share one transaction: if it is aborted, the
    // earlier sets remain in force.
    inTransaction(
        "replaceTunnelWFPFirewallRules", kBeginFailure, "FIREWALL: aborting transaction",
        [&](KYVPacketFilter& filter) {
            // A filter of the set before that stays would be there twice.
            int32_t removed = 0, refused = 0;
            // A set passed in has to use a display name containing one of these, or the next call
            // cannot remove it. One layer is enough to search, since addAdapterFilters() adds to
            // no other.
            for (const char16_t* name : {u"KYV Tunnel WFP Deny", u"KYV Tunnel WFP Permit", u"KYV LAN Adapter WFP Deny"})
                if (!filter.removeFiltersByName(FWPM_LAYER_OUTBOUND_IPPACKET_V4, removed, name, &refused))
                    return false;
            if (refused > 0)
                return false;
            KYV_LOG(LOG_INFO, "FIREWALL: Done removing tunnel WFP firewall rules");
            for (const AdapterSet& set : sets) {
                for (uint64_t index : set.indexes) {
                    if (!set.permit)
                        KYV_LOG(LOG_DEBUG, "FIREWALL: blackhole ranges on adapter " + std::to_string(index));
                    filter.addAdapterFilters(set.permit, set.ranges, static_cast<uint32_t>(index), set.weight,
                                             set.displayName);
                }
            }
            return true;
        },
        committed);
    return committed;
}

bool KYVPacketFilter::addAdapterFilters(bool permit, const std::vector<std::string>& ranges, uint32_t interfaceIndex,
                                        uint8_t weight, const std::u16string& displayName)
{
    Filter filter = filterTemplate(displayName, FWPM_LAYER_OUTBOUND_IPPACKET_V4, weight, permit);
    for (const std::string& range : ranges) {
        uint32_t address = 0, mask = 0;
        if (!parseCIDR(range, address, mask))
            continue;
        // Both conditions must match, so the range is permitted or blocked only for traffic
        // leaving through this interface.
        filter.conditions = {rangeCondition(address, mask),
                             numberCondition(FWPM_CONDITION_INTERFACE_INDEX, FWP_UINT32, interfaceIndex)};
        uint64_t id = 0;
        if (uint32_t status = FilterEngine::filterAdd(m_engine, filter, &id))
            KYV_LOG(LOG_ERROR, std::string(permit ? "FIREWALL: Failed to add rule to permit lan subnet for adapter, " : "FIREWALL: Failed to add rule to block lan subnet for adapter, ") + "error code: " + std::to_string(status));
    }
    // The result does not reflect failed additions or ranges that did not parse.
    return true;
}

// WireGuard port rules

bool KYVPacketFilter::addWireguardFirewallRules(const std::string& port, const std::string& interfaceIndex)
{
    KYV_LOG(LOG_INFO, "FIREWALL: Adding WFP firewall filter rules for WireGuard");
    // The order matters: the permit for the tunnel's adapter (weight 1) is committed before the
    // block of the port everywhere (weight 0), so the tunnel is not cut in between. If the block
    // fails, the permit stays until removeWireguardFirewallRules() is called.
    if (!createPortAdapterPermitRules(interfaceIndex, port, 1, kWireguardName)) {
        KYV_LOG(LOG_INFO, "FIREWALL: Failed to add firewall WFP port adapter permit filter rules for wireguard");
        return false;
    }
    if (!createPortBlockRules(port, 0, kWireguardName)) {
        KYV_LOG(LOG_INFO, "FIREWALL: Failed to add firewall WFP port block filter rules for wireguard");
        return false;
    }
    return true;
}

bool KYVPacketFilter::createPortAdapterPermitRules(const std::string& interfaceIndex, const std::string& port,
                                                   uint8_t weight, const std::u16string& displayName)
{
    bool added = false, committed = false;
    // The body returns true even if nothing was added, so the transaction is committed either way.
    // added reports a port or interface that could not be used, committed the engine's answer.
    inTransaction(
        "createPortAdapterPermitRules", kBeginFailure, "",
        [&](KYVPacketFilter& filter) {
            KYV_LOG(LOG_DEBUG, "FIREWALL: Adding port permit rules for port " + port);
            added = filter.addPortAdapterPermitFilters(interfaceIndex, port, weight, displayName);
            return true;
        },
        committed);
    // Without a committed permit the port block would cut the tunnel too.
    return added && committed;
}

bool KYVPacketFilter::createPortBlockRules(const std::string& port, uint8_t weight, const std::u16string& displayName)
{
    bool added = false, committed = false;
    // Same scheme as in createPortAdapterPermitRules(): added is false for a port that is not a
    // number, and the commit then carries no filter.
    inTransaction(
        "createPortBlockRules", kBeginFailure, "",
        [&](KYVPacketFilter& filter) {
            KYV_LOG(LOG_DEBUG, "FIREWALL: Adding port deny rules for port " + port);
            added = filter.addPortBlockFilters(port, weight, displayName);
            return true;
        },
        committed);
    return added && committed;
}

bool KYVPacketFilter::addPortAdapterPermitFilters(const std::string& interfaceIndex, const std::string& port,
                                                  uint8_t weight, const std::u16string& displayName)
{
    std::optional<int32_t> number = leadingInteger(port);
    if (!number)
        return false;
    char* end = nullptr;
    const unsigned long index = std::strtoul(interfaceIndex.c_str(), &end, 10);
    uint64_t luid = 0;
    // Where unsigned long has 64 bits, the cast would cut a larger value down to another
    // interface's index: 4294967298 would become 2. The conversion is needed because the local
    // interface condition takes a LUID, not an index.
    if (index > UINT32_MAX || kyv::platform::IpHelper::ConvertInterfaceIndexToLuid(static_cast<uint32_t>(index), &luid) != 0) {
        KYV_LOG(LOG_ERROR, "FIREWALL: cannot convert adapter index to luid");
        return false;
    }
    const uint16_t remotePort = static_cast<uint16_t>(*number & 0xffff);
    // IPv4 and IPv6 have separate layers, so each needs its own filter. If one cannot be added, it
    // is logged and the other is still tried.
    for (bool v6 : {false, true}) {
        // The block's sublayer: across sublayers a block wins.
        Filter filter =
            filterTemplate(displayName, v6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4, weight, true);
        filter.conditions = {numberCondition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, remotePort),
                             numberCondition(FWPM_CONDITION_IP_LOCAL_INTERFACE, FWP_UINT64, luid)};
        uint64_t id = 0;
        if (uint32_t status = FilterEngine::filterAdd(m_engine, filter, &id))
            KYV_LOG(LOG_ERROR,
                    "FIREWALL: Failed to add rule to permit port for adapter, error code: " + std::to_string(status));
    }
    return true;
}

bool KYVPacketFilter::addPortBlockFilters(const std::string& port, uint8_t weight, const std::u16string& displayName)
{
    std::optional<int32_t> number = leadingInteger(port);
    if (!number)
        return false;
    const uint16_t remotePort = static_cast<uint16_t>(*number & 0xffff);
    // The same two layers as the permit, where the permit's higher weight is what keeps the chosen
    // adapter open. No interface or protocol is named, so the block covers all adapters and
    // protocols.
    for (const Guid& layer : {FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V6}) {
        Filter filter = filterTemplate(displayName, layer, weight, false);
        filter.conditions = {numberCondition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, remotePort)};
        uint64_t id = 0;
        if (uint32_t status = FilterEngine::filterAdd(m_engine, filter, &id))
            KYV_LOG(LOG_ERROR, "FIREWALL: Failed to add rule to block port, error code: " + std::to_string(status));
    }
    return true;
}

// Removers

bool KYVPacketFilter::removeWithCounter(const std::string& operation, const std::string& firstLine,
                                        const std::string& lastLine,
                                        const std::function<bool(KYVPacketFilter&, int32_t&)>& removeLayers)
{
    KYV_LOG(LOG_INFO, firstLine);
    int32_t removed = 0;
    bool committed = false;
    if (!inTransaction(
            operation, kBeginFailure, "FIREWALL: aborting transaction",
            [&](KYVPacketFilter& filter) { return removeLayers(filter, removed); }, committed))
        return false;
    KYV_LOG(LOG_INFO, lastLine);
    // True means that there was nothing to remove. A call that deletes three filters returns
    // false, just like a failed one; a later call that finds none returns true.
    return removed == 0;
}

bool KYVPacketFilter::removeZeroTrustFirewallRules()
{
    return removeWithCounter("removeZeroTrustFirewallRules", "FIREWALL: Removing ZeroTrust firewall rules",
                             "FIREWALL: Done removing ZeroTrust firewall rules",
                             [](KYVPacketFilter& filter, int32_t& removed) {
                                 // No refused counter is passed, so a filter that cannot be
                                 // deleted is logged and the rest of the removal is still
                                 // committed, unlike in replaceLZTFirewallRules().
                                 return filter.removeZeroTrustLayers(removed);
                             });
}

// Has to cover every layer in which ZeroTrust filters are added; a layer missing here would keep
// its old filters through a replacement. The counters run on over all layers, and the first layer
// that cannot be listed ends the walk.
bool KYVPacketFilter::removeZeroTrustLayers(int32_t& removed, int32_t* refused)
{
    for (const Guid& layer : {FWPM_LAYER_INBOUND_IPPACKET_V4, FWPM_LAYER_OUTBOUND_IPPACKET_V4,
                              FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_STREAM_V4})
        if (!removeFiltersByName(layer, removed, kZeroTrustName, refused))
            return false;
    return true;
}

void KYVPacketFilter::removeWireguardFirewallRules()
{
    KYV_LOG(LOG_INFO, "FIREWALL: Removing firewall wireguard port filter rules");
    bool committed = false;
    if (inTransaction(
            "removeWireguardFirewallRules", kBeginFailure,
            "FIREWALL: remove wireguard rules aborting transaction",
            [](KYVPacketFilter& filter) {
                // If the IPv6 layer fails after the IPv4 one succeeded, the abort brings the IPv4
                // filters back, so both layers are cleared or neither is.
                return filter.removeWireguardLayerFilters(FWPM_LAYER_ALE_AUTH_CONNECT_V4) &&
                    filter.removeWireguardLayerFilters(FWPM_LAYER_ALE_AUTH_CONNECT_V6);
            },
            committed))
        KYV_LOG(LOG_INFO, "FIREWALL: Done removing firewall wireguard port filter rules");
}

void KYVPacketFilter::removeOVPNDNSFirewallRules()
{
    bool committed = false;
    inTransaction(
        "removeOVPNDNSFirewallRules", "FIREWALL: remove ovpn rules cannot create write transation",
        "FIREWALL: remove ovpn rules aborting transaction",
        [](KYVPacketFilter& filter) {
            // Matches any filter with "OpenVPN" in its display name, whichever session added it.
            // As with WireGuard, a failure in either layer aborts both.
            return filter.removeOVPNDNSLayerFilters(FWPM_LAYER_ALE_AUTH_CONNECT_V4) &&
                filter.removeOVPNDNSLayerFilters(FWPM_LAYER_ALE_AUTH_CONNECT_V6);
        },
        committed);
}

bool KYVPacketFilter::removeLegacyNotificationFilters()
{
    KYV_LOG(LOG_INFO, "FIREWALL: Removing legacy firewall rules");
    bool firewallDone = false;
    {
        const int32_t com = VTString::initializeCom();
        std::unique_ptr<FirewallPolicy> policy;
        if (getFirewallPolicy(policy) >= 0) {
            std::unique_ptr<FirewallRules> rules;
            if (int32_t status = policy->getRules(rules); status < 0) {
                KYV_LOG(LOG_ERROR, "FIREWALL: get_Rules failed: " + std::to_string(status));
            } else if (status = rules->remove(kLegacyRuleName); status < 0) {
                KYV_LOG(LOG_ERROR, "FIREWALL: Firewall Rule Remove failed: " + std::to_string(status));
            } else {
                firewallDone = true;
            }
        }
        // The COM object has to be released before COM is shut down for the thread; the rules
        // object is already gone with its inner scope.
        policy.reset();
        // Only a successful initialization may be balanced by an uninitialize. That includes the
        // positive result COM gives when the thread was already initialized.
        if (com >= 0)
            Com::uninitialize();
    }
    // The filters below are only touched once the firewall rule is gone, so a failure here leaves
    // them for another call.
    if (!firewallDone) {
        KYV_LOG(LOG_INFO, "FIREWALL: failed to remove firewall rules");
        return false;
    }

    KYV_LOG(LOG_INFO, "FIREWALL: Removing legacy wfp rules");
    // An ordinary session: what it deletes stays deleted.
    FilterEngine::Handle engine = 0;
    if (uint32_t status = FilterEngine::open(RPC_C_AUTHN_WINNT, nullptr, engine)) {
        KYV_LOG(LOG_ERROR, "FIREWALL: FwpmEngineOpen0 failed with status " + signedText(status));
        return false;
    }
    // This engine handle is local and not guarded by the shared instance, so each way out from
    // here on has to close it.
    KYV_LOG(LOG_INFO, "FIREWALL: starting transaction");
    if (FilterEngine::transactionBegin(engine, 0) != 0) {
        KYV_LOG(LOG_INFO, kBeginFailure);
        FilterEngine::close(engine);
        return false;
    }
    int32_t removed = 0;
    // All four layers share one transaction. A layer that cannot be listed undoes the deletions in
    // those before it, while a single filter that cannot be deleted is only logged.
    for (const Guid& layer : {FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
                              FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6}) {
        if (!removeLegacyLayerFilters(layer, engine, removed)) {
            KYV_LOG(LOG_INFO, "FIREWALL: aborting transaction");
            FilterEngine::transactionAbort(engine);
            FilterEngine::close(engine);
            return false;
        }
    }
    KYV_LOG(LOG_INFO, "FIREWALL: committing transaction");
    if (uint32_t status = FilterEngine::transactionCommit(engine))
        KYV_LOG(LOG_ERROR, "could not removeLegacyNotificationFilters:" + VTString::toHexString(status));
    FilterEngine::close(engine);
    // As in removeWithCounter(), true says that no legacy filter was found, so the call that
    // deletes them still returns false.
    return removed == 0;
}

/*
 * Keeps DNS traffic inside the tunnel by means of Windows Filtering Platform filters.
 * applyTramvexRules opens an engine session if there is none, then adds a permit and a block
 * filter for each of four layers in one transaction. The permits match the tunnel adapter alone
 * and weigh more than the blocks, which match every adapter. The filters belong to a dynamic
 * session, so they are taken away by closing the engine handle and not one by one. The handle and
 * the rules flag are reset together in clearAllRules.
 */
#include "agent/components/sase/FirewallMgr.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/components/sase/WireGuardManagement.h"
#include "agent/kelbrin/windowsapi/Fwpuclnt.h"
#include "agent/kelbrin/windowsapi/Iphlpapi.h"

namespace kyv::agent::sase {
namespace {

// Tells the datagram layers from the connect layers by comparing GUID bytes. Datagram layers see
// traffic in both directions, so addFilter gives their filters a direction condition as well.
bool isDatagramLayer(const windowsapi::Guid& layer)
{
    return std::memcmp(&layer, &windowsapi::FWPM_LAYER_DATAGRAM_DATA_V4, sizeof layer) == 0 ||
        std::memcmp(&layer, &windowsapi::FWPM_LAYER_DATAGRAM_DATA_V6, sizeof layer) == 0;
}

} // namespace

firewallMgr::~firewallMgr()
{
    // Closing the dynamic session also removes its filters, so an object that goes out of scope
    // lifts the DNS restriction.
    if (m_engineHandle) windowsapi::FwpmEngineClose0(m_engineHandle);
}

Error firewallMgr::open()
{
    if (m_engineHandle) {
        // The old session has to go first: overwriting its handle would leave its filters in force
        // with no way to close them. If the close fails, the old handle and flag stay as they
        // were.
        if (Error err = clearAllRules())
            return Error::make("open: failed to clear rules and close wpf engine before opening a new one: " + err.text(), err);
    }
    std::u16string name = u"KYVTramvex";
    std::u16string description = u"KYVTramvex Filters for Connecting to the KYV";
    windowsapi::FwpmSession0 session{};
    session.DisplayData.Name = name.data();
    session.DisplayData.Description = description.data();
    // Ties every filter added through this handle to the session's lifetime; clearAllRules and the
    // destructor rely on it.
    session.Flags = windowsapi::FWPM_SESSION_FLAG_DYNAMIC;
    // Never 0, which would ask for the engine's own default.
    session.TxnWaitTimeoutInMSec = static_cast<std::uint32_t>(std::max<std::int64_t>(1, m_transactionWait.count()));
    // The member is assigned just on success, so after a failed open sessionOpen() reports false.
    windowsapi::Handle engine = nullptr;
    if (Error err = windowsapi::FwpmEngineOpen0(nullptr, windowsapi::RPC_C_AUTHN_WINNT, nullptr, &session, engine))
        return Error::make("open: failed to open wfp engine: " + err.text(), err);
    m_engineHandle = engine;
    return {};
}

// Adds one filter for remote port 53. Conditions on different fields must all hold, so each one
// pushed narrows the match. The structures point at locals here (display, luid, weight,
// conditions), which must stay alive until the add call returns.
Error firewallMgr::addFilter(const std::string& name, const windowsapi::Guid& layer, bool permit, std::uint64_t luid)
{
    // Widens char by char, which is right for ASCII names such as those in applyTramvexRules.
    std::u16string display(name.begin(), name.end());
    std::vector<windowsapi::FwpmFilterCondition0> conditions;
    windowsapi::FwpmFilterCondition0 port{};
    port.FieldKey = windowsapi::FWPM_CONDITION_IP_REMOTE_PORT;
    port.MatchType = windowsapi::FWP_MATCH_EQUAL;
    port.ConditionValue.Type = windowsapi::FWP_UINT16;
    port.ConditionValue.Value = dnsPort;
    conditions.push_back(port);
    if (permit) {
        windowsapi::FwpmFilterCondition0 interface {
        };
        interface.FieldKey = windowsapi::FWPM_CONDITION_IP_LOCAL_INTERFACE;
        interface.MatchType = windowsapi::FWP_MATCH_EQUAL;
        interface.ConditionValue.Type = windowsapi::FWP_UINT64;
        // A 64-bit value is passed by address, whereas the 16-bit port and the 32-bit direction
        // sit in the value itself.
        interface.ConditionValue.Value = reinterpret_cast<std::uintptr_t>(&luid);
        conditions.push_back(interface);
    }
    if (isDatagramLayer(layer)) {
        windowsapi::FwpmFilterCondition0 direction{};
        direction.FieldKey = windowsapi::FWPM_CONDITION_DIRECTION;
        direction.MatchType = windowsapi::FWP_MATCH_EQUAL;
        direction.ConditionValue.Type = windowsapi::FWP_UINT32;
        direction.ConditionValue.Value = windowsapi::FWP_DIRECTION_OUTBOUND;
        conditions.push_back(direction);
    }
    // A 64-bit weight, so that every permit outranks every block of its layer.
    std::uint64_t weight = permit ? allowWeight : blockWeight;
    windowsapi::FwpmFilter0 filter{};
    filter.DisplayData.Name = display.data();
    filter.LayerKey = layer;
    // Permits and blocks share one sublayer because weights are compared within a sublayer. There
    // the permit at 512 is tried before the block at 256, and the first match decides.
    filter.SubLayerKey = windowsapi::FWPM_SUBLAYER_UNIVERSAL;
    filter.Weight.Type = windowsapi::FWP_UINT64;
    filter.Weight.Value = reinterpret_cast<std::uintptr_t>(&weight);
    filter.NumFilterConditions = static_cast<std::uint32_t>(conditions.size());
    filter.FilterCondition = conditions.data();
    filter.Action.Type = permit ? windowsapi::FWP_ACTION_PERMIT : windowsapi::FWP_ACTION_BLOCK;
    // The id is not kept, since filters are removed by closing the session.
    std::uint64_t id = 0;
    return windowsapi::FwpmFilterAdd0(m_engineHandle, filter, nullptr, id);
}

Error firewallMgr::setOutboundDNSTramvexPermit(const std::string& name, const windowsapi::Guid& layer)
{
    // The LUID is looked up for each permit, so the tunnel adapter must exist before the rules are
    // applied; otherwise the error makes the caller abort the transaction.
    auto luid = windowsapi::ConvertInterfaceGuidToLuid(kyvTramvexGuid);
    if (luid.err) return luid.err;
    return addFilter(name, layer, true, luid.value);
}

Error firewallMgr::setOutBoundDNSBlock(const std::string& name, const windowsapi::Guid& layer)
{
    // The 0 is not used: addFilter reads the LUID for permits alone. Without an interface
    // condition the block covers the tunnel adapter too, where the heavier permit wins.
    return addFilter(name, layer, false, 0);
}

Error firewallMgr::applyTramvexRules()
{
    if (!m_engineHandle) {
        if (Error err = open()) return Error::make("applyTramvexRules: failed to open: " + err.text(), err);
    }
    // A second call fails and leaves the filters in force; clearAllRules has to come first. A
    // session just opened above always passes, as its flag is false.
    if (m_rulesSet) return Error::make("applyTramvexRules: WFP rules for tramvex already set");
    if (Error err = windowsapi::FwpmTransactionBegin0(m_engineHandle, 0))
        return Error::make("applyTramvexRules: failed to begin transaction: " + err.text(), err);
    struct Step {
        const char* name;
        const windowsapi::Guid& layer;
        bool permit;
        const char* failure;
    };
    const Step steps[] = {
        {"KYVTramvex DNS UDPv4 Permit", windowsapi::FWPM_LAYER_DATAGRAM_DATA_V4, true, "applyTramvexRules: failed to apply DNS UDPv4 permit"},
        {"KYVTramvex DNS UDPv6 Permit", windowsapi::FWPM_LAYER_DATAGRAM_DATA_V6, true, "applyTramvexRules: failed to apply DNS UDPv6 permit"},
        {"KYVTramvex DNS TCPv4 Permit", windowsapi::FWPM_LAYER_ALE_AUTH_CONNECT_V4, true, "applyTramvexRules: failed to apply DNS TCPv4 permit"},
        {"KYVTramvex DNS TCPv6 Permit", windowsapi::FWPM_LAYER_ALE_AUTH_CONNECT_V6, true, "applyTramvexRules: failed to apply DNS TCPv6 permit"},
        {"KYVTramvex DNS UDPv4 Block", windowsapi::FWPM_LAYER_DATAGRAM_DATA_V4, false, "applyTramvexRules: failed to apply DNS UDPv4 block"},
        {"KYVTramvex DNS UDPv6 Block", windowsapi::FWPM_LAYER_DATAGRAM_DATA_V6, false, "applyTramvexRules: failed to apply DNS UDPv6 block"},
        {"KYVTramvex DNS TCPv4 Block", windowsapi::FWPM_LAYER_ALE_AUTH_CONNECT_V4, false, "applyTramvexRules: failed to apply DNS TCPv4 block"},
        {"KYVTramvex DNS TCPv6 Block", windowsapi::FWPM_LAYER_ALE_AUTH_CONNECT_V6, false, "applyTramvexRules: failed to apply DNS TCPv6 block"},
    };
    for (const Step& step : steps) {
        Error err = step.permit ? setOutboundDNSTramvexPermit(step.name, step.layer) : setOutBoundDNSBlock(step.name, step.layer);
        if (err) {
            // Undoes the filters already added in this transaction, so a failure at the fifth step
            // does not leave four permits behind. The session stays open and a later call reuses
            // it.
            windowsapi::FwpmTransactionAbort0(m_engineHandle);
            return Error::make(step.failure);
        }
    }
    if (Error err = windowsapi::FwpmTransactionCommit0(m_engineHandle)) {
        windowsapi::FwpmTransactionAbort0(m_engineHandle);
        return Error::make("applyTramvexRules: failed to commit transaction");
    }
    // Set after the commit, so the flag is true only while all eight filters are in place.
    m_rulesSet = true;
    return {};
}

Error firewallMgr::clearAllRules()
{
    if (!m_engineHandle) return {};
    // The state is reset only once the close succeeds, so a failed call can be repeated with the
    // same handle. With no session open the call succeeds and does nothing.
    if (Error err = windowsapi::FwpmEngineClose0(m_engineHandle))
        return Error::make("clearAllRules: failed to close the wfp engine: " + err.text(), err);
    m_engineHandle = nullptr;
    m_rulesSet = false;
    return {};
}

} // namespace kyv::agent::sase

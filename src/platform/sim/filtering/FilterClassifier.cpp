/*
 * Decides one packet's fate from the filters now installed in the engine. classify() reads all
 * filters in a single enumeration, then walks the layers that layersFor() names, testing each
 * filter with matches(), which takes the packet's side of a condition from fieldValue(). One
 * deciding filter is kept per sublayer, and the first block found ends the walk. No state is kept
 * between calls.
 */
#include "platform/sim/filtering/FilterClassifier.h"

#include "platform/filtering/FilterEngine.h"

#include <map>
#include <string>

namespace kyv::platform {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// The weight the engine orders by: a 4-bit weight takes the top bits.
uint64_t effectiveWeight(const Filter& filter)
{
    // A 4-bit weight of 15 becomes 0xF000000000000000, so it outranks a 64-bit weight of
    // 0x0FFFFFFFFFFFFFFF.
    return filter.weightType == FWP_UINT8 ? filter.weight << 60 : filter.weight;
}

std::optional<uint64_t> fieldValue(const FilterClassifier::Packet& packet, const Guid& field)
{
    // Packet carries IPv4 addresses only, so an address condition has no value for an IPv6 packet.
    if (field == FWPM_CONDITION_IP_LOCAL_ADDRESS && !packet.v6)
        return packet.localAddress;
    if (field == FWPM_CONDITION_IP_REMOTE_ADDRESS && !packet.v6)
        return packet.remoteAddress;
    if (field == FWPM_CONDITION_IP_PROTOCOL)
        return packet.protocol;
    if (field == FWPM_CONDITION_IP_LOCAL_PORT)
        return packet.localPort;
    if (field == FWPM_CONDITION_IP_REMOTE_PORT)
        return packet.remotePort;
    if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE)
        return packet.interfaceLuid;
    if (field == FWPM_CONDITION_INTERFACE_INDEX)
        return packet.interfaceIndex;
    // FWP_DIRECTION_OUTBOUND is 0, FWP_DIRECTION_INBOUND 1.
    if (field == FWPM_CONDITION_DIRECTION)
        return packet.outbound ? 0 : 1;
    return std::nullopt;
}

// Conditions on one field are alternatives; conditions on different fields
// must all hold.
bool matches(const Filter& filter, const FilterClassifier::Packet& packet)
{
    std::map<std::string, bool> fields;
    for (const FilterCondition& condition : filter.conditions) {
        // The entry starts false and is made before the value is looked up, so a condition on a
        // field without a value keeps the filter from matching.
        bool& any = fields[condition.fieldKey.toString()];
        auto value = fieldValue(packet, condition.fieldKey);
        if (!value)
            continue;
        if (condition.type == FWP_V4_ADDR_MASK)
            any = any || ((*value ^ condition.value) & condition.mask) == 0;
        else
            any = any || *value == condition.value;
    }
    // A filter without conditions leaves the map empty and matches any packet at its layer.
    for (const auto& [field, any] : fields)
        if (!any)
            return false;
    return true;
}

} // namespace

std::vector<Guid> FilterClassifier::layersFor(const Packet& packet)
{
    // An outbound IPv4 UDP packet gets OUTBOUND_IPPACKET_V4, ALE_AUTH_CONNECT_V4 and
    // DATAGRAM_DATA_V4, in that order; an outbound IPv6 TCP packet gets ALE_AUTH_CONNECT_V6 alone.
    std::vector<Guid> layers;
    if (!packet.v6)
        layers.push_back(packet.outbound ? FWPM_LAYER_OUTBOUND_IPPACKET_V4 : FWPM_LAYER_INBOUND_IPPACKET_V4);
    if (packet.v6)
        layers.push_back(packet.outbound ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6);
    else
        layers.push_back(packet.outbound ? FWPM_LAYER_ALE_AUTH_CONNECT_V4 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
    if (packet.protocol == kTcp && !packet.v6)
        layers.push_back(FWPM_LAYER_STREAM_V4);
    if (packet.protocol == kUdp)
        layers.push_back(packet.v6 ? FWPM_LAYER_DATAGRAM_DATA_V6 : FWPM_LAYER_DATAGRAM_DATA_V4);
    return layers;
}

uint32_t FilterClassifier::classify(const Packet& packet, Verdict& out)
{
    out = Verdict{};
    FilterEngine::Handle engine = 0;
    if (uint32_t status = FilterEngine::open(RPC_C_AUTHN_WINNT, nullptr, engine))
        return status;
    FilterEngine::EnumHandle handle;
    std::vector<Filter> all;
    uint32_t status = FilterEngine::filterCreateEnumHandle(engine, nullptr, handle);
    if (status == 0)
        status = FilterEngine::filterEnum(engine, handle, 0xffffffffu, all);
    // The session is closed before the status is tested, so a failed enumeration does not leave it
    // open.
    FilterEngine::filterDestroyEnumHandle(engine, handle);
    FilterEngine::close(engine);
    if (status != 0)
        return status;

    std::optional<Filter> firstPermit;
    for (const Guid& layer : layersFor(packet)) {
        // The deciding filter of each sublayer.
        std::map<std::string, const Filter*> deciders;
        for (const Filter& filter : all) {
            if (!(filter.layerKey == layer) || !matches(filter, packet))
                continue;
            const Filter*& decider = deciders[filter.subLayerKey.toString()];
            // On equal weights a block replaces a permit but not the reverse, so the enumeration
            // order cannot change the action; between two of the same action the first stays.
            if (!decider || effectiveWeight(filter) > effectiveWeight(*decider) ||
                (effectiveWeight(filter) == effectiveWeight(*decider) && filter.actionType == FWP_ACTION_BLOCK &&
                 decider->actionType != FWP_ACTION_BLOCK))
                decider = &filter;
        }
        for (const auto& [sublayer, decider] : deciders) {
            if (decider->actionType == FWP_ACTION_BLOCK) {
                out.permitted = false;
                out.decidedBy = *decider;
                return 0;
            }
            // A permit is only remembered, because a later sublayer or layer may still block.
            if (!firstPermit)
                firstPermit = *decider;
        }
    }
    out.decidedBy = firstPermit;
    return 0;
}

} // namespace kyv::platform

/*
 * Holds the fixed catalogue of layers and condition fields and answers lookups on it. Lookups by
 * name first try the text as a GUID, then drop the SDK prefix and compare without regard to case;
 * lookups by key scan the table from the start. Both tables are built on first use and not changed
 * afterwards, so the references and Layer pointers handed out stay valid until static objects are
 * destroyed at exit.
 */
#include "platform/filtering/FilterLayers.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kyv::platform {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // toupper is undefined for negative values other than EOF, which a plain char above
               // 127 can be, hence the cast.
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string_view withoutPrefix(std::string_view name, std::string_view prefix)
{
    // Strictly longer, so a name that is nothing but the prefix is kept and fails the later lookup
    // as itself. "fwpm_layer_STREAM_V4" has 20 characters, loses the first 11 and becomes
    // "STREAM_V4".
    if (name.size() > prefix.size() && sameName(name.substr(0, prefix.size()), prefix))
        name.remove_prefix(prefix.size());
    return name;
}

const std::vector<std::pair<std::string, Guid>>& fields()
{
    static const std::vector<std::pair<std::string, Guid>> table = {
        {"IP_LOCAL_ADDRESS", FWPM_CONDITION_IP_LOCAL_ADDRESS},
        {"IP_REMOTE_ADDRESS", FWPM_CONDITION_IP_REMOTE_ADDRESS},
        {"IP_PROTOCOL", FWPM_CONDITION_IP_PROTOCOL},
        {"IP_LOCAL_PORT", FWPM_CONDITION_IP_LOCAL_PORT},
        {"IP_REMOTE_PORT", FWPM_CONDITION_IP_REMOTE_PORT},
        {"IP_LOCAL_INTERFACE", FWPM_CONDITION_IP_LOCAL_INTERFACE},
        {"INTERFACE_INDEX", FWPM_CONDITION_INTERFACE_INDEX},
        {"DIRECTION", FWPM_CONDITION_DIRECTION},
    };
    return table;
}

} // namespace

const std::vector<FilterLayers::Layer>& FilterLayers::all()
{
    const Guid localAddress = FWPM_CONDITION_IP_LOCAL_ADDRESS, remoteAddress = FWPM_CONDITION_IP_REMOTE_ADDRESS,
               protocol = FWPM_CONDITION_IP_PROTOCOL, localPort = FWPM_CONDITION_IP_LOCAL_PORT,
               remotePort = FWPM_CONDITION_IP_REMOTE_PORT, localInterface = FWPM_CONDITION_IP_LOCAL_INTERFACE,
               interfaceIndex = FWPM_CONDITION_INTERFACE_INDEX, direction = FWPM_CONDITION_DIRECTION;
    // The packet layers offer neither protocol nor ports.
    const std::vector<Guid> packet = {localAddress, remoteAddress, localInterface, interfaceIndex};
    const std::vector<Guid> transport = {localAddress, remoteAddress, protocol, localPort,
                                         remotePort, localInterface, interfaceIndex};
    // The datagram layers see both directions.
    const std::vector<Guid> datagram = {localAddress, remoteAddress, protocol, localPort,
                                        remotePort, localInterface, interfaceIndex, direction};
    const std::vector<Guid> stream = {localAddress, remoteAddress, localPort, remotePort};
    // Only the local side: when a port is being assigned there is no remote peer yet.
    const std::vector<Guid> resource = {localAddress, protocol, localPort, localInterface};
    // Filled on the first call only. Each Layer owns a copy of its field list, so the table does
    // not depend on the locals above.
    static const std::vector<Layer> layers = {
        {"INBOUND_IPPACKET_V4", FWPM_LAYER_INBOUND_IPPACKET_V4, false, packet},
        {"OUTBOUND_IPPACKET_V4", FWPM_LAYER_OUTBOUND_IPPACKET_V4, false, packet},
        {"STREAM_V4", FWPM_LAYER_STREAM_V4, false, stream},
        {"DATAGRAM_DATA_V4", FWPM_LAYER_DATAGRAM_DATA_V4, false, datagram},
        {"DATAGRAM_DATA_V6", FWPM_LAYER_DATAGRAM_DATA_V6, true, datagram},
        {"ALE_RESOURCE_ASSIGNMENT_V4", FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, false, resource},
        {"ALE_RESOURCE_ASSIGNMENT_V6", FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, true, resource},
        {"ALE_AUTH_CONNECT_V4", FWPM_LAYER_ALE_AUTH_CONNECT_V4, false, transport},
        {"ALE_AUTH_CONNECT_V6", FWPM_LAYER_ALE_AUTH_CONNECT_V6, true, transport},
        {"ALE_AUTH_RECV_ACCEPT_V4", FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, false, transport},
        {"ALE_AUTH_RECV_ACCEPT_V6", FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, true, transport},
    };
    return layers;
}

const FilterLayers::Layer* FilterLayers::find(const Guid& key)
{
    for (const Layer& layer : all())
        if (layer.key == key)
            return &layer;
    return nullptr;
}

// Text that parses as a GUID is settled by its key alone: if no layer has that key the result is
// null, and the text is not tried as a name.
const FilterLayers::Layer* FilterLayers::findByName(std::string_view name)
{
    if (auto guid = Guid::parse(name))
        return find(*guid);
    name = withoutPrefix(name, "FWPM_LAYER_");
    for (const Layer& layer : all())
        if (sameName(layer.name, name))
            return &layer;
    return nullptr;
}

bool FilterLayers::isKnownSublayer(const Guid& key)
{
    return key.isZero() || key == FWPM_SUBLAYER_UNIVERSAL;
}

// The address family matters only for the address fields: both accepted types hold 32-bit
// addresses, so on a v6 layer an address condition is refused whatever its type. Whether the layer
// offers the field at all is not checked here; that is in Layer::fields.
bool FilterLayers::acceptsType(const Guid& field, bool v6, uint32_t type)
{
    if (field == FWPM_CONDITION_IP_LOCAL_ADDRESS || field == FWPM_CONDITION_IP_REMOTE_ADDRESS)
        return !v6 && (type == FWP_UINT32 || type == FWP_V4_ADDR_MASK);
    if (field == FWPM_CONDITION_IP_PROTOCOL)
        return type == FWP_UINT8;
    if (field == FWPM_CONDITION_IP_LOCAL_PORT || field == FWPM_CONDITION_IP_REMOTE_PORT)
        return type == FWP_UINT16;
    if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE)
        return type == FWP_UINT64;
    if (field == FWPM_CONDITION_INTERFACE_INDEX || field == FWPM_CONDITION_DIRECTION)
        return type == FWP_UINT32;
    return false;
}

std::string FilterLayers::fieldName(const Guid& field)
{
    for (const auto& [name, key] : fields())
        if (key == field)
            return name;
    return field.toString();
}

// GUID text is passed on without a look at the table, so true does not promise that fieldName has
// a short name for the result. On false, out is left as it was.
bool FilterLayers::fieldByName(std::string_view name, Guid& out)
{
    if (auto guid = Guid::parse(name)) {
        out = *guid;
        return true;
    }
    name = withoutPrefix(name, "FWPM_CONDITION_");
    for (const auto& [known, key] : fields())
        if (sameName(known, name)) {
            out = key;
            return true;
        }
    return false;
}

} // namespace kyv::platform

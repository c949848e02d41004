#pragma once

#include "core/protection/LztPolicy.h"
#include "core/protection/PortExceptionMap.h"
#include "core/protection/TunnelPolicy.h"

#include <cstddef>
#include <string>

struct json_object;

// The readers of the lists in the LAN zero trust and tunnel firewall
// documents. Each turns one JSON value into the policy list it feeds,
// replaces the list only when its content changed, logs the result and
// tells the caller whether anything changed, so that the rules are rebuilt
// only then. The callers test the value's JSON type before they call.
class FilterLists {
public:
    // More ports than this in one port-exception map are left out: a
    // hostile or broken document must not make the rule builder expand
    // millions of ports.
    static constexpr size_t kMaxPorts = 262144;

    // LAN zero trust: "adapterFilters", "tunnelFilters" and the two port
    // maps.
    static bool parseAdapterFilters(LztPolicy& policy, json_object* array);
    static bool parseAdapterExceptions(LztPolicy& policy, json_object* array);
    static bool parseInboundPortFilters(LztPolicy& policy, json_object* object);
    static bool parseOutboundPortFilters(LztPolicy& policy, json_object* object);
    // Tunnel firewall: "tunnelPermitFilters", "tunnelDenyFilters" and
    // "adapterDenyFilters".
    static bool parseTunnelWFPPermitExceptions(TunnelPolicy& policy, json_object* array);
    static bool parseTunnelWFPDenyExceptions(TunnelPolicy& policy, json_object* array);
    static bool parseAdapterWFPDenyExceptions(TunnelPolicy& policy, json_object* array);

    // Fills out from a port-exception object; out stays empty when the
    // value is not an object.
    static void parsePortExceptions(json_object* object, PortExceptionMap& out);
    // "{A:[80/tcp,443/tcp,]}": every address, then per protocol its ports.
    static std::string render(const PortExceptionMap& ports);
};

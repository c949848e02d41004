/*
 * Seeds and inspects the simulated host's shared state, so that tunnel code under test meets known
 * interfaces, routes and registry values. Network rows go in through a HostState transaction and
 * come back through separate reads, which show whatever the code under test has changed in
 * between. Registry values go straight to the 32-bit view.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/filtering/FilterStore.h"
#include "platform/host/HostState.h"
#include "platform/net/NetState.h"
#include "platform/registry/Registry.h"

// Seeds the simulated host the tunnel steps work on: physical interfaces
// with their default routes, and the agent's registry switches.
namespace tunnelhost {

inline kyv::platform::NetInterface physical(const std::string& alias, uint32_t defaultMetric, const std::string& subnet,
                                            uint32_t type = 6, uint32_t status = 1)
{
    using namespace kyv::platform;
    NetInterface interface;
    interface.alias = alias;
    interface.description = alias + " adapter";
    interface.type = type;
    interface.operStatus = status;
    // The last digit is the alias length modulo 10, so aliases of equal length share a MAC.
    interface.mac = "00-15-5D-01-02-0" + std::to_string(alias.size() % 10);
    interface.unicast = {{subnet + ".10", 24}};
    interface.gateways = {{subnet + ".1", 0}};
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        // The route needs the index assigned here, and the row is read again so that the caller
        // gets it as stored. One transaction covers interface and route.
        interface.index = NetState::insertInterface(tx, interface);
        interface = *NetState::interfaceByIndex(tx, interface.index);
        NetRoute route;
        route.destination = "0.0.0.0";
        route.prefixLength = 0;
        route.nextHop = subnet + ".1";
        route.ifIndex = interface.index;
        route.type = 4;
        route.metric = defaultMetric;
        NetState::insertRoute(tx, route);
    });
    return interface;
}

inline std::vector<kyv::platform::NetRoute> routes()
{
    using namespace kyv::platform;
    std::vector<NetRoute> out;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { out = NetState::routes(tx); });
    return out;
}

inline std::optional<kyv::platform::NetRoute> route(const std::string& destination, uint32_t prefix)
{
    // The first match wins, so with several default routes the metric plays no part in the choice.
    for (const auto& r : routes())
        if (r.destination == destination && r.prefixLength == prefix) return r;
    return std::nullopt;
}

inline std::optional<kyv::platform::NetInterface> interface(const std::string& alias)
{
    using namespace kyv::platform;
    std::optional<NetInterface> out;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { out = NetState::findInterface(tx, alias); });
    return out;
}

// The filters the engine holds, read in this process.
inline size_t filterCount()
{
    using namespace kyv::platform;
    size_t n = 0;
    HostState::of(FilterStore::kTables).read([&](HostState::Tx& tx) { n = tx.query("SELECT id FROM wfp_filters").size(); });
    return n;
}

inline void setting(const std::string& name, const std::string& value)
{
    using kyv::platform::Registry;
    const std::string key = "HKLM\\SOFTWARE\\KYV\\KYV Connect";
    // The key is created before its value is written, both in the same view.
    Registry::createKey(key, Registry::View::Wow32);
    Registry::setValue(key, name, Registry::View::Wow32, Registry::Value::text(value));
}

} // namespace tunnelhost

#include "platform/sim/gateway/LanAdapter.h"

#include "platform/net/ArpTable.h"
#include "platform/net/NetState.h"

namespace kyv::platform {

unsigned LanAdapter::record()
{
    uint32_t index = 0;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        NetInterface lan;
        lan.alias = kName;
        // A physical adapter's own description: the product takes any
        // adapter whose description holds its name for one of its tunnels.
        lan.description = "Intel(R) Ethernet Connection (7) I219-LM";
        lan.type = 6;
        lan.mac = kMac;
        lan.unicast = {{kAddress, kPrefixLength}};
        lan.gateways = {{kGateway, 0}};
        lan.linuxName = kLinuxName;
        index = NetState::insertInterface(tx, lan);
        NetRoute route;
        route.destination = "0.0.0.0";
        route.prefixLength = 0;
        route.nextHop = kGateway;
        route.ifIndex = index;
        route.type = 4; // indirect: through the gateway
        route.protocol = 3; // network management
        NetState::insertRoute(tx, route);
    });
    ArpTable::set({index, kGateway, kGatewayMac, 3});
    ArpTable::setNeighbour(kGateway, kGatewayMac);
    return index;
}

void LanAdapter::remove()
{
    std::optional<NetInterface> lan;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        lan = NetState::findInterface(tx, kName);
        // Only the adapter the gateway made: one of that name seeded otherwise stays.
        if (!lan || lan->linuxName != kLinuxName) {
            lan.reset();
            return;
        }
        // Its routes go with it.
        NetState::deleteInterface(tx, lan->index);
    });
    if (!lan)
        return;
    ArpTable::remove(lan->index, kGateway);
    if (ArpTable::neighbour(kGateway) == kGatewayMac)
        ArpTable::setNeighbour(kGateway, "");
}

} // namespace kyv::platform

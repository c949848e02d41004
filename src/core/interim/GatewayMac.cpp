// Interim: the network protection's gateway MAC look-up, until it lands.
// It answers from the machine's ARP cache only; the ARP request it would
// send for an address missing there is not built, so such a gateway has no
// known MAC.
#include "core/server/VTServer.h"

#include "common/KYVLogger.h"
#include "corelib/VTNetworking.h"
#include "platform/net/IpHelper.h"

#include <vector>

std::string VTServer::lookupGatewayMac(const std::string& gateway)
{
    using namespace kyv::platform;
    const uint32_t address = VTNetworking::ipStringToAddress(gateway);
    uint32_t size = 0;
    uint32_t answer = IpHelper::GetIpNetTable(nullptr, &size, false);
    std::vector<unsigned char> buffer;
    if (answer == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        answer = IpHelper::GetIpNetTable(reinterpret_cast<MIB_IPNETTABLE*>(buffer.data()), &size, false);
    }
    if (answer == NO_ERROR && address != 0) {
        const auto* table = reinterpret_cast<const MIB_IPNETTABLE*>(buffer.data());
        for (uint32_t i = 0; i < table->dwNumEntries; ++i) {
            const MIB_IPNETROW& row = table->table[i];
            if (row.dwAddr == address && row.dwType != MIB_IPNET_TYPE_INVALID && row.dwPhysAddrLen > 0)
                return bytesToUpperHex(row.bPhysAddr, row.dwPhysAddrLen);
        }
    }
    KYV_LOG(LOG_ERROR, "Couldn't determine the MAC Address of Gateway");
    return "";
}

std::string VTServer::getRouterMacAddress()
{
    int ifIndex = 0;
    const std::string gateway = VTNetworking::getDefaultGateway(ifIndex);
    if (gateway.empty())
        return "";
    return lookupGatewayMac(gateway);
}

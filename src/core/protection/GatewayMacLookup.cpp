/*
 * Finds the gateway's hardware address, first in the system's ARP table and, when repeated reads
 * give nothing, by an ARP request. An empty string stands for failure at each stage, and it alone
 * moves lookup on to the next attempt. System calls and the pause go through hooks.
 */
#include "core/protection/GatewayMacLookup.h"

#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "corelib/VTNetworking.h"
#include "platform/net/IpHelper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

using namespace kyv::platform;

GatewayMacLookup::GatewayMacLookup(Hooks hooks) : m_hooks(std::move(hooks)) { }

uint32_t GatewayMacLookup::defaultReadTable(MIB_IPNETTABLE* table, uint32_t* size)
{
    return IpHelper::GetIpNetTable(table, size, false);
}

uint32_t GatewayMacLookup::defaultSendArp(uint32_t destination, void* mac, uint32_t* length)
{
    return IpHelper::SendARP(destination, 0, mac, length);
}

int GatewayMacLookup::defaultRouteIndex()
{
    return VTNetworking::getDefaultRouteInterfaceIndex();
}

void GatewayMacLookup::defaultSleep(std::chrono::milliseconds length)
{
    std::this_thread::sleep_for(length);
}

std::string GatewayMacLookup::fromTable(const std::string& gateway) const
{
    const int ifIndex = m_hooks.defaultRouteInterface();
    uint32_t size = 0;
    // The first call only asks for the size. Any other answer, such as that for a table with no
    // entries, ends this attempt.
    if (m_hooks.readTable(nullptr, &size) != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        KYV_LOG(LOG_WARN, "Arp table is null");
        return {};
    }
    auto* table = reinterpret_cast<MIB_IPNETTABLE*>(buffer.data());
    // The table can grow between the two calls; this one then fails for lack of room, and a
    // further attempt asks for the size anew.
    if (m_hooks.readTable(table, &size) != NO_ERROR)
        return {};
    for (uint32_t i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPNETROW& row = table->table[i];
        char text[INET_ADDRSTRLEN] = {};
        in_addr address{};
        // dwAddr is already in network byte order, as s_addr needs it, so nothing is swapped.
        address.s_addr = row.dwAddr;
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        if (gateway != text || static_cast<int64_t>(row.dwIndex) != ifIndex || row.dwPhysAddrLen == 0)
            continue;
        const std::string mac = bytesToUpperHex(row.bPhysAddr, row.dwPhysAddrLen);
        if (mac.find("000000000000") != std::string::npos) {
            KYV_LOG(LOG_INFO, "mac address is 0, skipping");
            continue;
        }
        KYV_LOG(LOG_INFO, "Gateway mac address is " + mac);
        return mac;
    }
    return {};
}

std::string GatewayMacLookup::fromRequest(const std::string& gateway) const
{
    unsigned char mac[8];
    std::memset(mac, 0xFF, sizeof mac);
    uint32_t length = 6;
    const uint32_t answer = m_hooks.sendArp(VTNetworking::ipStringToAddress(gateway), mac, &length);
    if (answer != NO_ERROR) {
        KYV_LOG(LOG_WARN, "Result of SendArp is error: " + std::to_string(answer));
        return {};
    }
    if (length == 0) {
        KYV_LOG(LOG_DEBUG, "SendArp resulting address length is 0");
        return {};
    }
    // SendARP has put the address's length in place of the 6 passed in; the bound keeps the read
    // inside the eight bytes of mac.
    const std::string text = bytesToUpperHex(mac, std::min<uint32_t>(length, sizeof mac));
    if (!text.empty())
        KYV_LOG(LOG_DEBUG, "MAC address from sendarp is " + text);
    return text;
}

std::string GatewayMacLookup::lookup(const std::string& gateway) const
{
    std::string result;
    for (int attempt = 0; attempt < kTableAttempts && result.empty(); ++attempt) {
        result = fromTable(gateway);
        // The pause follows the last failed read too, before the request is sent.
        if (result.empty())
            m_hooks.sleep(kPause);
    }
    if (result.empty())
        result = fromRequest(gateway);
    if (result.empty())
        KYV_LOG(LOG_ERROR, "Couldn't determine the MAC Address of Gateway");
    return result;
}

/*
 * Turns the text entries of ArpTable into the binary answers of the IP Helper's ARP calls. The
 * cache listing copies the entries into one caller buffer, while an ARP request looks up a single
 * neighbour. Both go through parseMac, which fills the bytes and the length of a row together.
 */
#include "platform/net/ArpTable.h"
#include "platform/net/IpHelper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kyv::platform {

namespace {

constexpr uint32_t kGenFailure = 31;

// "00-15-5D-01-02-03" (or with ':') into bytes; false for anything else.
bool parseMac(const std::string& text, MIB_IPNETROW& row)
{
    row.dwPhysAddrLen = 0;
    size_t at = 0;
    while (at < text.size() && row.dwPhysAddrLen < MAXLEN_PHYSADDR) {
        if (at + 2 > text.size())
            return false;
        char* end = nullptr;
        const std::string pair = text.substr(at, 2);
        const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        row.bPhysAddr[row.dwPhysAddrLen++] = static_cast<uint8_t>(byte);
        at += 2;
        if (at < text.size() && text[at] != '-' && text[at] != ':')
            return false;
        ++at;
    }
    // Text left over means more than MAXLEN_PHYSADDR bytes. The 17 characters of
    // "00-15-5D-01-02-03" leave at on 18, hence >=.
    return at >= text.size() && row.dwPhysAddrLen > 0;
}

} // namespace

uint32_t IpHelper::GetIpNetTable(MIB_IPNETTABLE* table, uint32_t* size, bool order)
{
    if (!size)
        return ERROR_INVALID_PARAMETER;
    std::vector<MIB_IPNETROW> rows;
    for (const ArpTable::Row& entry : ArpTable::rows()) {
        MIB_IPNETROW row{};
        row.dwIndex = entry.ifIndex;
        row.dwType = entry.type;
        in_addr address{};
        if (inet_pton(AF_INET, entry.address.c_str(), &address) != 1 || !parseMac(entry.mac, row))
            continue;
        row.dwAddr = address.s_addr;
        rows.push_back(row);
    }
    // Checked before the buffer, so an empty cache answers 232 even to a call that only asks for
    // the size.
    if (rows.empty())
        return ERROR_NO_DATA;
    const size_t needed = offsetof(MIB_IPNETTABLE, table) + rows.size() * sizeof(MIB_IPNETROW);
    if (!table || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (order)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const MIB_IPNETROW& a, const MIB_IPNETROW& b) { return ntohl(a.dwAddr) < ntohl(b.dwAddr); });
    table->dwNumEntries = static_cast<uint32_t>(rows.size());
    std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IPNETROW));
    return NO_ERROR;
}

uint32_t IpHelper::SendARP(uint32_t destination, uint32_t, void* mac, uint32_t* length)
{
    if (!mac || !length || *length == 0)
        return ERROR_INVALID_PARAMETER;
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = destination;
    inet_ntop(AF_INET, &address, text, sizeof text);
    MIB_IPNETROW row{};
    // Text that does not parse as a MAC, the empty one included, counts as no reply.
    if (!parseMac(ArpTable::neighbour(text), row))
        return ERROR_BAD_NET_NAME;
    // *length keeps the caller's value here.
    if (*length < row.dwPhysAddrLen)
        return kGenFailure;
    std::memcpy(mac, row.bPhysAddr, row.dwPhysAddrLen);
    *length = row.dwPhysAddrLen;
    return NO_ERROR;
}

} // namespace kyv::platform

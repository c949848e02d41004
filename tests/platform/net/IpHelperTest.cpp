/*
 * Checks the IpHelper calls against interfaces and routes kept in the simulated tables: which
 * adapters and addresses a query returns, how each call reports a buffer that is too small, which
 * routes are accepted, and how indexes are given out. The tests insert interfaces through NetState
 * and read them back through IpHelper, so both ends of the path are covered. Queries of variable
 * size run twice, first to learn the size and then to fill a buffer. Route tests also follow the
 * change counter, which moves only for accepted changes.
 */
#include "platform/net/IpHelper.h"
#include "platform/net/NetState.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstddef>
#include <string>
#include <vector>

using namespace kyv::platform;

namespace {

// Inserts in a transaction of its own and returns the index insertInterface gave, which routes and
// deletions need later.
uint32_t add(NetInterface interface)
{
    uint32_t index = 0;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { index = NetState::insertInterface(tx, interface); });
    return index;
}

// One address of each family but only an IPv4 gateway and DNS server, so the counts in an answer
// show which family was asked for.
NetInterface ethernet()
{
    NetInterface interface;
    interface.alias = "Ethernet";
    interface.description = "NIC";
    interface.unicast = {{"192.168.1.20", 24}, {"fe80::20", 64}};
    interface.gateways = {{"192.168.1.1", 0}};
    interface.dnsServers = {{"192.168.1.1", 0}};
    return interface;
}

// The entries of one GetAdaptersAddresses answer, by their friendly names.
struct Answer {
    uint32_t code = 0;
    // Elements of the strictest alignment, because the adapter structures are laid out directly in
    // this storage.
    std::vector<std::max_align_t> buffer;
    // These point into buffer and are valid only as long as its storage. Moving an Answer keeps
    // that storage, while a copy would still point into the original.
    std::vector<const IP_ADAPTER_ADDRESSES*> entries;
};

// Asks first without a buffer to learn the size, then again with one. An answer other than the
// overflow, such as ERROR_NO_DATA, ends the query at once with no entries.
Answer query(uint32_t family, uint32_t flags)
{
    Answer answer;
    uint32_t size = 0;
    answer.code = IpHelper::GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
    if (answer.code != ERROR_BUFFER_OVERFLOW)
        return answer;
    // The division rounds down, so one element is added to cover the rest. With elements of 32
    // bytes, a size of 100 gives 3 + 1 = 4 elements, or 128 bytes.
    answer.buffer.resize(size / sizeof(std::max_align_t) + 1);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(answer.buffer.data());
    answer.code = IpHelper::GetAdaptersAddresses(family, flags, nullptr, first, &size);
    // After a failed second call the buffer holds no list to follow, so the walk starts at null
    // and adds nothing.
    for (auto* entry = answer.code == 0 ? first : nullptr; entry; entry = entry->Next)
        answer.entries.push_back(entry);
    return answer;
}

// Works for each of the linked address lists, as they all chain through Next; a null head counts
// as 0.
template <typename Node>
size_t count(const Node* node)
{
    size_t n = 0;
    for (; node; node = node->Next)
        ++n;
    return n;
}

// Addresses are stored in network byte order, as inet_addr returns them. The metric of 7 is looked
// for again when RouteTableRules reads the table back.
MIB_IPFORWARDROW row(const char* destination, const char* mask, const char* nextHop, uint32_t ifIndex,
                     uint32_t type = MIB_IPROUTE_TYPE_INDIRECT)
{
    MIB_IPFORWARDROW out{};
    out.dwForwardDest = inet_addr(destination);
    out.dwForwardMask = inet_addr(mask);
    out.dwForwardNextHop = inet_addr(nextHop);
    out.dwForwardIfIndex = ifIndex;
    out.dwForwardType = type;
    out.dwForwardProto = MIB_IPPROTO_NETMGMT;
    out.dwForwardMetric1 = 7;
    return out;
}

} // namespace

TEST(IpHelper, AdaptersAddressesHonoursFamilyAndFlags)
{
    SimRootGuard root;
    uint32_t size = 0;
    // With no interface at all the size query answers ERROR_NO_DATA, not an overflow with a size
    // of 0.
    EXPECT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, nullptr, &size), ERROR_NO_DATA);
    add(ethernet());
    NetInterface v6only = ethernet();
    v6only.alias = "IPv6 only";
    // The IPv4 address stays in the list and only the protocol is off, so what the queries leave
    // out depends on this switch.
    v6only.ipv4Enabled = false;
    add(v6only);
    NetInterface hidden = ethernet();
    hidden.alias = "Hidden";
    hidden.hidden = true;
    add(hidden);

    struct Case {
        uint32_t family;
        uint32_t flags;
        size_t entries;
        size_t unicast, gateways, dns; // of the first entry
    };
    // Neighbouring cases differ by few bits. Dropping 0x80 from 0x490 gives 0x410 and loses the
    // gateway; adding 8 gives 0x498 and loses the DNS server. With 0x518 a second entry appears
    // for IPv4. The last case counts no gateway or DNS server because Ethernet has these for IPv4
    // only.
    const Case cases[] = {
        {kAfInet, 0x490, 1, 1, 1, 1},
        {kAfInet, 0x410, 1, 1, 0, 1},
        {kAfInet, 0x498, 1, 1, 1, 0},
        {kAfInet, 15, 1, 0, 0, 0},
        {kAfInet, 0x518, 2, 1, 0, 0},
        {kAfUnspec, 0x518, 2, 2, 0, 0},
        {kAfInet6, 0x490, 2, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // The trace prints the flags in decimal, so 0x490 shows as 1168.
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.flags));
        Answer answer = query(c.family, c.flags);
        ASSERT_EQ(answer.code, NO_ERROR);
        ASSERT_EQ(answer.entries.size(), c.entries);
        const IP_ADAPTER_ADDRESSES* first = answer.entries[0];
        EXPECT_EQ(std::u16string(first->FriendlyName), u"Ethernet");
        EXPECT_EQ(count(first->FirstUnicastAddress), c.unicast);
        EXPECT_EQ(count(first->FirstGatewayAddress), c.gateways);
        EXPECT_EQ(count(first->FirstDnsServerAddress), c.dns);
        // Both protocol flags describe the adapter and stay set whichever family was asked for.
        EXPECT_EQ(first->Flags & (IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED),
                  IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED);
    }
    Answer v4 = query(kAfInet, 0x490);
    EXPECT_EQ(v4.entries[0]->FirstUnicastAddress->OnLinkPrefixLength, 24);
    EXPECT_EQ(v4.entries[0]->FirstUnicastAddress->Address.lpSockaddr->sa_family, kAfInet);
    EXPECT_EQ(query(kAfInet6, 0x410).entries[0]->FirstUnicastAddress->Address.lpSockaddr->sa_family, kAfInet6);

    // This table lists all three interfaces, the hidden one too, in the order of insertion. The
    // call allocates it, so it goes back through FreeMibTable.
    MIB_IF_TABLE2* table = nullptr;
    ASSERT_EQ(IpHelper::GetIfTable2(&table), NO_ERROR);
    ASSERT_EQ(table->NumEntries, 3u);
    EXPECT_EQ(std::u16string(table->Table[2].Alias), u"Hidden");
    EXPECT_EQ(table->Table[2].OperStatus, IfOperStatusNotPresent);
    IpHelper::FreeMibTable(table);
}

// The calls report a short buffer differently: the two adapter calls with ERROR_BUFFER_OVERFLOW,
// the route table with ERROR_INSUFFICIENT_BUFFER. Each of them writes the size it needs back.
TEST(IpHelper, BufferProtocols)
{
    SimRootGuard root;
    NetInterface interface = ethernet();
    interface.guid = "{0A0B0C0D-1111-2222-3333-444455556666}";
    add(interface);

    uint32_t size = 0;
    ASSERT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* entries = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // One byte too few must already be refused, and the call must correct the size to the full
    // one.
    uint32_t small = size - 1;
    EXPECT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, entries, &small), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(small, size);
    // The fault makes one call report an overflow although the buffer is large enough. The size it
    // leaves must still let the next call succeed.
    NetState::setFault(IpHelper::kFaultAdaptersOverflow, 1);
    EXPECT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, entries, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, entries, &size), NO_ERROR);
    EXPECT_STREQ(entries->AdapterName, "{0A0B0C0D-1111-2222-3333-444455556666}");

    // A single structure is exactly enough for one adapter, so adding a second one below turns the
    // same call into an overflow.
    IP_ADAPTER_INFO one{};
    uint32_t infoSize = sizeof one;
    EXPECT_EQ(IpHelper::GetAdaptersInfo(&one, &infoSize), NO_ERROR);
    EXPECT_STREQ(one.AdapterName, "{0A0B0C0D-1111-2222-3333-444455556666}");
    EXPECT_STREQ(one.IpAddressList.IpAddress, "192.168.1.20");
    // The prefix length of 24 comes back as a dotted mask.
    EXPECT_STREQ(one.IpAddressList.IpMask, "255.255.255.0");
    NetInterface second = ethernet();
    second.alias = "Ethernet 2";
    add(second);
    EXPECT_EQ(IpHelper::GetAdaptersInfo(&one, &infoSize), ERROR_BUFFER_OVERFLOW);
    EXPECT_GT(infoSize, sizeof one);

    // The header has room for one row built in. An empty table still answers ERROR_NO_DATA, and
    // two rows no longer fit.
    MIB_IPFORWARDTABLE header{};
    uint32_t tableSize = sizeof header;
    EXPECT_EQ(IpHelper::GetIpForwardTable(&header, &tableSize, false), ERROR_NO_DATA);
    for (const char* destination : {"10.1.0.0", "10.2.0.0"}) {
        MIB_IPFORWARDROW r = row(destination, "255.255.0.0", "192.168.1.1", 2);
        ASSERT_EQ(IpHelper::CreateIpForwardEntry(&r), NO_ERROR);
    }
    EXPECT_EQ(IpHelper::GetIpForwardTable(&header, &tableSize, false), ERROR_INSUFFICIENT_BUFFER);
    // Counted from the offset of the first row, since sizeof header already contains a row and
    // would count it twice.
    EXPECT_EQ(tableSize, offsetof(MIB_IPFORWARDTABLE, table) + 2 * sizeof(MIB_IPFORWARDROW));
}

TEST(IpHelper, RouteTableRules)
{
    SimRootGuard root;
    uint32_t index = add(ethernet());
    // Inserted and deleted again to get an index that was once valid but has no interface now.
    NetInterface gone = ethernet();
    gone.alias = "Gone";
    uint32_t goneIndex = add(gone);
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { NetState::deleteInterface(tx, goneIndex); });

    struct Case {
        const char* name;
        MIB_IPFORWARDROW row;
        uint32_t answer;
    };
    const Case cases[] = {
        {"added", row("10.1.0.0", "255.255.0.0", "192.168.1.1", index), NO_ERROR},
        {"duplicate", row("10.1.0.0", "255.255.0.0", "192.168.1.1", index), ERROR_OBJECT_ALREADY_EXISTS},
        {"other next hop", row("10.1.0.0", "255.255.0.0", "192.168.1.2", index), NO_ERROR},
        {"interface -1", row("10.2.0.0", "255.255.0.0", "192.168.1.1", 0xFFFFFFFFu), ERROR_INVALID_PARAMETER},
        {"deleted interface", row("10.2.0.0", "255.255.0.0", "192.168.1.1", goneIndex), ERROR_INVALID_PARAMETER},
        {"gapped mask", row("10.2.0.0", "255.0.255.0", "192.168.1.1", index), ERROR_INVALID_PARAMETER},
        {"host bits", row("10.2.0.1", "255.255.0.0", "192.168.1.1", index), ERROR_INVALID_PARAMETER},
        {"direct off the subnet", row("10.3.0.0", "255.255.0.0", "10.9.9.9", index, MIB_IPROUTE_TYPE_DIRECT),
         ERROR_BAD_ARGUMENTS},
        {"direct on the subnet", row("10.3.0.0", "255.255.0.0", "192.168.1.1", index, MIB_IPROUTE_TYPE_DIRECT), NO_ERROR},
        {"direct on-link", row("10.4.0.0", "255.255.0.0", "0.0.0.0", index, MIB_IPROUTE_TYPE_DIRECT), NO_ERROR},
    };
    // Counts up only with accepted routes. A refused one that moved the counter would show at the
    // next accepted route, and the last case is an accepted one.
    uint64_t changes = NetState::changeCounter();
    for (const auto& c : cases) {
        EXPECT_EQ(IpHelper::CreateIpForwardEntry(&c.row), c.answer) << c.name;
        if (c.answer == NO_ERROR) {
            EXPECT_EQ(NetState::changeCounter(), ++changes) << c.name;
        }
    }
    MIB_IPFORWARDROW missing = row("10.9.0.0", "255.255.0.0", "192.168.1.1", index);
    EXPECT_EQ(IpHelper::DeleteIpForwardEntry(&missing), ERROR_NOT_FOUND);
    EXPECT_EQ(IpHelper::DeleteIpForwardEntry(&cases[0].row), NO_ERROR);
    // Only the successful deletion counts, not the attempt on the missing route before it.
    EXPECT_EQ(NetState::changeCounter(), changes + 1);

    uint32_t size = 0;
    ASSERT_EQ(IpHelper::GetIpForwardTable(nullptr, &size, false), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    ASSERT_EQ(IpHelper::GetIpForwardTable(table, &size, false), NO_ERROR);
    // Four routes were accepted and the first was deleted, which leaves three.
    ASSERT_EQ(table->dwNumEntries, 3u); // in insertion order, metric as written
    EXPECT_EQ(table->table[0].dwForwardNextHop, inet_addr("192.168.1.2"));
    EXPECT_EQ(table->table[1].dwForwardDest, inet_addr("10.3.0.0"));
    EXPECT_EQ(table->table[2].dwForwardDest, inet_addr("10.4.0.0"));
    EXPECT_EQ(table->table[2].dwForwardMetric1, 7u);

    NetState::setFault(IpHelper::kFaultRouteBadArguments, 1);
    MIB_IPFORWARDROW faulted = row("10.5.0.0", "255.255.0.0", "192.168.1.1", index);
    EXPECT_EQ(IpHelper::CreateIpForwardEntry(&faulted), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(IpHelper::CreateIpForwardEntry(&faulted), NO_ERROR);
}

// A deleted index stays used up: the next interface gets first + 1, and asking for the old index
// by hand throws.
TEST(IpHelper, IndexesAreNeverReused)
{
    SimRootGuard root;
    uint32_t first = add(ethernet());
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { NetState::deleteInterface(tx, first); });
    EXPECT_EQ(add(ethernet()), first + 1);
    NetInterface reused = ethernet();
    reused.alias = "Again";
    reused.index = first;
    EXPECT_THROW(add(reused), std::invalid_argument);
}

/*
 * Checks that a simulated host reports changes to its IPv4 addresses through a counter and a
 * waitable notification, and that ARP requests are answered from named neighbours. Each test sets
 * up a SimRootGuard first, then writes interfaces, routes or ARP rows into the shared tables and
 * compares what the readers answer. The writes come from the test's own transactions or from
 * kyvsim run on a second thread. A notification needs its event first and its registration second
 * before a wait can report a change.
 */
#include "platform/net/AddressChangeNotify.h"
#include "platform/net/ArpTable.h"
#include "platform/net/IpHelper.h"
#include "platform/net/NetState.h"
#include "platform/processes/ProcessEvent.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace kyv::platform;

namespace {

void write(const std::function<void(HostState::Tx&)>& change)
{
    HostState::of(NetState::kTables).transaction(change);
}

NetInterface ethernet()
{
    NetInterface interface;
    interface.alias = "Ethernet";
    interface.unicast = {{"192.168.1.20", 24}};
    interface.gateways = {{"192.168.1.1", 0}};
    return interface;
}

// Looks the interface up, lets edit alter the copy and writes it back in one transaction, so
// fields the edit leaves alone keep their values. The assertion returns only from the lambda, so a
// missing interface fails the test but does not stop the caller.
void update(const std::function<void(NetInterface&)>& edit)
{
    write([&](HostState::Tx& tx) {
        auto interface = NetState::findInterface(tx, "Ethernet");
        ASSERT_TRUE(interface);
        edit(*interface);
        NetState::updateInterface(tx, *interface);
    });
}

// The result stays in network byte order, as inet_pton leaves it, which is the form SendARP is
// given below.
uint32_t address(const char* text)
{
    in_addr parsed{};
    inet_pton(AF_INET, text, &parsed);
    return parsed.s_addr;
}

} // namespace

TEST(AddressChangeTest, OnlyWritesThatChangeThePresentedIpv4AddressesMoveTheCounter)
{
    SimRootGuard root;
    write([](HostState::Tx& tx) { NetState::insertInterface(tx, ethernet()); });
    const struct {
        const char* what;
        std::function<void()> change;
        bool moves;
    } cases[] = {
        {"new address", [] { update([](NetInterface& i) { i.unicast = {{"192.168.1.21", 24}}; }); }, true},
        {"new prefix", [] { update([](NetInterface& i) { i.unicast = {{"192.168.1.21", 16}}; }); }, true},
        {"DNS servers", [] { update([](NetInterface& i) { i.dnsServers = {{"9.9.9.9", 0}}; }); }, false},
        {"metric", [] { update([](NetInterface& i) { i.ipv4Metric = 5; }); }, false},
        {"IPv6 address", [] { update([](NetInterface& i) { i.unicast.push_back({"fe80::1", 64}); }); }, false},
        {"goes down", [] { update([](NetInterface& i) { i.operStatus = 2; }); }, true},
        {"address while down", [] { update([](NetInterface& i) { i.unicast = {{"10.0.0.2", 8}}; }); }, false},
        {"comes up", [] { update([](NetInterface& i) { i.operStatus = 1; }); }, true},
        {"route", [] {
             write([](HostState::Tx& tx) {
                 NetRoute route;
                 route.destination = "0.0.0.0";
                 route.nextHop = "10.0.0.1";
                 route.ifIndex = NetState::findInterface(tx, "Ethernet")->index;
                 NetState::insertRoute(tx, route);
             });
         },
         false},
        {"ARP row", [] { ArpTable::set({2, "10.0.0.1", "00-15-5D-00-00-01", 3}); }, false},
        {"interface without addresses", [] {
             write([](HostState::Tx& tx) {
                 NetInterface bare;
                 bare.alias = "Bare";
                 NetState::insertInterface(tx, bare);
             });
         },
         false},
        {"interface with an address", [] {
             write([](HostState::Tx& tx) {
                 NetInterface wifi;
                 wifi.alias = "Wi-Fi";
                 wifi.unicast = {{"10.20.0.5", 16}};
                 NetState::insertInterface(tx, wifi);
             });
         },
         true},
        {"its removal", [] {
             // The index was given out at insertion, so the removal has to find it again by alias.
             write([](HostState::Tx& tx) { NetState::deleteInterface(tx, NetState::findInterface(tx, "Wi-Fi")->index); });
         },
         true},
    };
    for (const auto& step : cases) {
        // Only a difference is tested, not its size, so a step may move the counter by more than
        // one.
        const uint64_t before = NetState::addressChangeCounter();
        step.change();
        EXPECT_EQ(NetState::addressChangeCounter() != before, step.moves) << step.what;
    }
}

TEST(AddressChangeTest, TheWaitAnswersAChangeAfterItsRegistrationAndTimesOutOtherwise)
{
    SimRootGuard root;
    write([](HostState::Tx& tx) { NetState::insertInterface(tx, ethernet()); });

    // Without an event the registration is refused with 6. With an event but no registration the
    // wait runs out, and cancel has nothing to end.
    AddressChangeNotify unregistered;
    EXPECT_EQ(unregistered.notifyAddrChange(), 6u);
    ASSERT_TRUE(unregistered.createEvent());
    EXPECT_EQ(unregistered.wait(0), AddressChangeNotify::kWaitTimeout);
    EXPECT_FALSE(unregistered.cancel());

    // A change before the registration is not reported.
    update([](NetInterface& i) { i.unicast = {{"192.168.1.30", 24}}; });
    AddressChangeNotify notify;
    ASSERT_TRUE(notify.createEvent());
    ASSERT_EQ(notify.notifyAddrChange(), ERROR_IO_PENDING);
    EXPECT_EQ(notify.wait(20), AddressChangeNotify::kWaitTimeout);
    // This change is complete before the next wait starts, so that wait must compare with the
    // state at registration and not with the state at its own start.
    update([](NetInterface& i) { i.unicast = {{"192.168.1.31", 24}}; });
    EXPECT_EQ(notify.wait(60000), AddressChangeNotify::kWaitObject0);
    EXPECT_TRUE(notify.cancel());
    notify.closeEvent();

    // A fault set with 1 spoils one call: the first createEvent fails and the second works, and
    // likewise the registration answers 50 once and is then pending.
    NetState::setFault(AddressChangeNotify::kFaultEvent, 1);
    AddressChangeNotify failing;
    EXPECT_FALSE(failing.createEvent());
    EXPECT_TRUE(failing.createEvent());
    NetState::setFault(AddressChangeNotify::kFaultRegister, 1);
    EXPECT_EQ(failing.notifyAddrChange(), 50u);
    EXPECT_EQ(failing.notifyAddrChange(), ERROR_IO_PENDING);
}

// A wait over the notification and another event ends at the first of
// them, without a limit as with one: the other event answers 1, a change 0.
TEST(AddressChangeTest, AWaitWithAnotherEventEndsAtEither)
{
    SimRootGuard root;
    write([](HostState::Tx& tx) { NetState::insertInterface(tx, ethernet()); });
    AddressChangeNotify notify;
    ASSERT_TRUE(notify.createEvent());
    ASSERT_EQ(notify.notifyAddrChange(), ERROR_IO_PENDING);
    ProcessEvent other;
    // Neither source has fired yet, so a limit of 0 returns at once with the time-out answer.
    EXPECT_EQ(notify.wait(0, other), AddressChangeNotify::kWaitTimeout);

    std::thread setter([&] { other.set(); });
    EXPECT_EQ(notify.wait(AddressChangeNotify::kInfinite, other), AddressChangeNotify::kWaitObject0 + 1);
    setter.join();
    // Cleared so that the next wait can end only for the address change.
    other.reset();

    int status = -1;
    // The change is made by kyvsim and not by this test's own transaction. The thread writes
    // status, so it is read only after the join.
    std::thread changer([&] { runKyvsim({"adapter", "set", "Ethernet", "--address", "192.168.1.41/24"}, &status); });
    EXPECT_EQ(notify.wait(AddressChangeNotify::kInfinite, other), AddressChangeNotify::kWaitObject0);
    changer.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(notify.cancel());
}

TEST(AddressChangeTest, AChangeByAnotherProgramEndsTheWaitBeforeItsTimeOut)
{
    SimRootGuard root;
    write([](HostState::Tx& tx) { NetState::insertInterface(tx, ethernet()); });
    AddressChangeNotify notify;
    ASSERT_TRUE(notify.createEvent());
    ASSERT_EQ(notify.notifyAddrChange(), ERROR_IO_PENDING);

    // A write that leaves the addresses alone does not end it.
    int status = -1;
    // The DNS servers live in the same tables as the addresses, so this shows that the wait looks
    // at the addresses and not at just any write.
    runKyvsim({"adapter", "set", "Ethernet", "--dns", "9.9.9.9"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(notify.wait(0), AddressChangeNotify::kWaitTimeout);

    std::thread other([&] { runKyvsim({"adapter", "set", "Ethernet", "--address", "192.168.1.40/24"}, &status); });
    // The time-out only guards against a hang: a wait that ran to it would
    // have missed the wake and seen the change only at its end.
    constexpr auto kGuard = std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    // The wait takes milliseconds, so the guard of 30 seconds is passed as 30000.
    const uint32_t answer = notify.wait(std::chrono::milliseconds(kGuard).count());
    const auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, AddressChangeNotify::kWaitObject0);
    // The answer alone would not prove a wake, since a last look at the time-out could also find
    // the change. The elapsed time tells the two apart.
    EXPECT_LT(waited, kGuard);
    EXPECT_TRUE(notify.cancel());
}

TEST(AddressChangeTest, AnArpRequestIsAnsweredOnlyByANamedNeighbour)
{
    SimRootGuard root;
    ASSERT_TRUE(ArpTable::setNeighbour("192.168.1.1", "0A-1B-2C-3D-4E-5F"));
    unsigned char mac[8] = {};
    // The length goes in as the room in the buffer and comes back as the bytes of the address, so
    // it is set again before each further call.
    uint32_t length = 6;
    ASSERT_EQ(IpHelper::SendARP(address("192.168.1.1"), 0, mac, &length), NO_ERROR);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(mac[0], 0x0A);
    EXPECT_EQ(mac[5], 0x5F);

    length = 6;
    EXPECT_EQ(IpHelper::SendARP(address("192.168.1.2"), 0, mac, &length), ERROR_BAD_NET_NAME);
    // Room for 4 bytes cannot hold the 6 of an address, so the call answers 31 although the
    // neighbour is known.
    length = 4;
    EXPECT_EQ(IpHelper::SendARP(address("192.168.1.1"), 0, mac, &length), 31u);
    // The first call takes the neighbour away, as the SendARP after it shows. The second finds
    // none left to take and returns false.
    EXPECT_TRUE(ArpTable::setNeighbour("192.168.1.1", ""));
    EXPECT_FALSE(ArpTable::setNeighbour("192.168.1.1", ""));
    length = 6;
    EXPECT_EQ(IpHelper::SendARP(address("192.168.1.1"), 0, mac, &length), ERROR_BAD_NET_NAME);

    // The cache is apart: an empty one still answers 232.
    uint32_t size = 0;
    EXPECT_EQ(IpHelper::GetIpNetTable(nullptr, &size, false), ERROR_NO_DATA);
}

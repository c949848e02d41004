/*
 * Checks interfaces of the simulated host that stand for real Linux devices. Each test runs inside
 * a new network namespace on a thread of its own, makes a device with the ip command, and compares
 * what NetState and IpHelper report with what ip shows. An interface with a linuxName works both
 * ways: it is read from the device, and writes reach the device. One with a shownDevice is only
 * read. Without root or a namespace the tests are skipped.
 */
#include "platform/net/IpHelper.h"
#include "platform/net/NetState.h"
#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"

#include <cstddef>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kyv::platform;

namespace {

std::string output(const std::string& command)
{
    return shellOutput(command);
}

// Runs body on a thread of its own inside a fresh network namespace; the
// namespace and its links go when the thread ends. Empty when it could be
// made, else why not.
std::string inNamespace(const std::function<void()>& body)
{
    std::string problem;
    std::thread thread([&] {
        // For the network namespace unshare affects only the calling thread, so the rest of the
        // test program keeps its own network.
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        body();
    });
    // Joined before problem is read and while what body captured by reference still exists.
    thread.join();
    return problem;
}

} // namespace

TEST(LinuxBackedInterface, FollowsAndDrivesItsLinuxInterface)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    SimRootGuard root;
    std::string problem = inNamespace([] {
        // A veth end has a carrier only when its peer is up too, so both ends are raised before
        // the status is expected to be up.
        ASSERT_EQ(std::system("ip link add kyvt0 type veth peer name kyvt1 && ip link set kyvt1 up && "
                              "ip addr add 198.18.5.1/24 dev kyvt0 && "
                              "ip link set kyvt0 up"),
                  0);
        NetInterface interface;
        interface.alias = "KYVTramvex";
        interface.description = "KYVTramvex Tunnel";
        interface.type = IF_TYPE_PROP_VIRTUAL;
        // This name ties the interface to the device. Neither a status nor an address is set here,
        // so the values read back below come from Linux.
        interface.linuxName = "kyvt0";
        uint32_t index = 0;
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { index = NetState::insertInterface(tx, interface); });

        HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
            auto read = NetState::interfaceByIndex(tx, index);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->operStatus, IfOperStatusUp);
            ASSERT_FALSE(read->unicast.empty());
            EXPECT_EQ(read->unicast[0].address, "198.18.5.1");
            EXPECT_EQ(read->unicast[0].prefixLength, 24u);
        });

        MIB_IPFORWARDROW row{};
        row.dwForwardDest = inet_addr("198.18.6.0");
        row.dwForwardMask = inet_addr("255.255.255.0");
        row.dwForwardNextHop = inet_addr("198.18.5.2");
        row.dwForwardIfIndex = index;
        row.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
        row.dwForwardProto = MIB_IPPROTO_NETMGMT;
        row.dwForwardMetric1 = 250;
        ASSERT_EQ(IpHelper::CreateIpForwardEntry(&row), NO_ERROR);
        // Asks the kernel itself, so a route kept only in the simulated tables would fail here.
        EXPECT_NE(output("ip -4 route show 198.18.6.0/24").find("198.18.6.0/24 via 198.18.5.2 dev kyvt0"),
                  std::string::npos);
        EXPECT_EQ(IpHelper::CreateIpForwardEntry(&row), ERROR_OBJECT_ALREADY_EXISTS);

        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
            auto changed = *NetState::interfaceByIndex(tx, index);
            changed.mtu = 1400;
            changed.unicast.push_back({"198.18.7.1", 24});
            NetState::updateInterface(tx, changed);
        });
        EXPECT_NE(output("ip link show kyvt0").find("mtu 1400"), std::string::npos);
        EXPECT_NE(output("ip -4 addr show dev kyvt0").find("198.18.7.1/24"), std::string::npos);

        ASSERT_EQ(IpHelper::DeleteIpForwardEntry(&row), NO_ERROR);
        EXPECT_EQ(output("ip -4 route show 198.18.6.0/24"), "");

        ASSERT_EQ(std::system("ip link set kyvt0 down"), 0);
        // Nothing was written to the tables since the link went down, so the read itself has to
        // pick up the new status.
        HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
            EXPECT_EQ(NetState::interfaceByIndex(tx, index)->operStatus, IfOperStatusDown);
        });
        ASSERT_EQ(std::system("ip link del kyvt0"), 0);
        uint32_t size = 0;
        // The interface was never deleted from the tables, but with its device gone it is no
        // longer listed, and no other is left.
        EXPECT_EQ(IpHelper::GetAdaptersAddresses(kAfInet, 0x490, nullptr, nullptr, &size), ERROR_NO_DATA);
    });
    // GTEST_SKIP returns from the function it stands in, so the reason is carried out of the
    // thread and the test is skipped here.
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

// An interface that only shows a device another program configures (a
// Wintun adapter's, which openvpn makes): present and down without it, its
// status and address while it exists, and nothing of it stored.
TEST(LinuxBackedInterface, AShownDeviceIsOnlyReadAndItsAbsenceLeavesTheAdapterDown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    SimRootGuard root;
    std::string problem = inNamespace([] {
        NetInterface interface;
        interface.alias = "KYV Adapter";
        interface.description = "KYV Tunnel";
        interface.type = IF_TYPE_PROP_VIRTUAL;
        interface.operStatus = IfOperStatusDown;
        interface.shownDevice = "kyvw0";
        uint32_t index = 0;
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { index = NetState::insertInterface(tx, interface); });
        // Each call opens a new read, so it sees the device as it is at that moment. The interface
        // must exist, since the result is dereferenced unchecked.
        auto read = [&] {
            std::optional<NetInterface> found;
            HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { found = NetState::interfaceByIndex(tx, index); });
            return *found;
        };
        EXPECT_EQ(read().operStatus, IfOperStatusDown);
        EXPECT_TRUE(read().unicast.empty());

        ASSERT_EQ(std::system("ip tuntap add dev kyvw0 mode tun && ip addr add 198.19.37.2/24 dev kyvw0 && "
                              "ip link set kyvw0 up"),
                  0);
        const NetInterface shown = read();
        // A tun device that no program holds open has no carrier, so the test rules out one status
        // and does not demand up.
        EXPECT_NE(shown.operStatus, 6u);
        ASSERT_EQ(shown.unicast.size(), 1u);
        EXPECT_EQ(shown.unicast[0].address, "198.19.37.2");
        EXPECT_EQ(shown.unicast[0].prefixLength, 24u);
        // A write of the interface while the device shows keeps its address off the store.
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
            auto changed = *NetState::interfaceByIndex(tx, index);
            changed.dnsSuffix = "corp.test";
            NetState::updateInterface(tx, changed);
        });
        // The write must not touch the device either, so its address is still there.
        EXPECT_NE(output("ip -4 addr show dev kyvw0").find("198.19.37.2/24"), std::string::npos);

        ASSERT_EQ(std::system("ip link del kyvw0"), 0);
        const NetInterface gone = read();
        EXPECT_EQ(gone.operStatus, IfOperStatusDown);
        EXPECT_TRUE(gone.unicast.empty());
        EXPECT_EQ(gone.dnsSuffix, "corp.test");
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

/*
 * Checks what becomes of a WireGuard adapter whose owning process is killed. A helper process runs
 * the disabled Owner test, creates the adapter on request and is then killed, which should end its
 * wireguard-go and leave an orphan in the store. The main test removes that orphan in three ways,
 * one per case, and after each looks for leftovers in the store, the interface table, the device
 * tree and the kernel. Each case starts from an empty state, so a removal that leaves something
 * behind also disturbs the next.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/devices/DeviceTree.h"
#include "platform/dll/LastError.h"
#include "platform/net/NetState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/wireguard/WireGuardFaults.h"
#include "platform/wireguard/WireGuardStore.h"
#include "support/HelperProcess.h"
#include "support/KyvsimRun.h"
#include "support/PrivateNamespaces.h"
#include "support/SimRootGuard.h"
#include "WireGuardDll.h"

using namespace kyv::platform;

namespace {

// The helpers below and the store lookups spell this name out as a narrow string, so a change here
// has to be made there too.
constexpr const char16_t* kName = u"KYVOrphan";
constexpr const char16_t* kTunnelType = u"KYV";

WireGuardDll& library()
{
    return WireGuardDll::loaded();
}

// Asks the kernel through the ip program, which sees the network namespace of the calling thread;
// a link that is missing gives a non-zero status.
bool linkExists()
{
    return std::system("ip link show KYVOrphan >/dev/null 2>&1") == 0;
}

// Looks in the recorded interface table, which is kept apart from the kernel's own links, so
// either can be left behind without the other.
bool interfaceExists()
{
    bool found = false;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { found = NetState::findInterface(tx, "KYVOrphan").has_value(); });
    return found;
}

size_t tunnelDevices()
{
    return DeviceTree::devices(WireGuardStore::kNetClassGuid, WireGuardStore::kEnumerator, false).size();
}

// Waits for the process to end (the death signal is delivered asynchronously).
bool endsSoon(uint32_t pid, const std::string& start)
{
    // No process was recorded, which must not count as one that ended.
    if (pid == 0)
        return false;
    // A process that cannot be opened has already gone. One with another start time is a newcomer
    // that got the same number, so the one asked about has ended as well.
    Process process = Process::open(pid);
    if (!process.valid() || ProcessLauncher::startTime(pid) != start)
        return true;
    // Waits at most 10 seconds; running out of time counts as not ended.
    return process.wait(10000) == Process::kWaitObject0;
}

} // namespace

// The owner of an adapter: it creates it on a thread that ends at once,
// as a connect's worker does, and then only waits to be killed.
TEST(WireGuardOrphanTest, DISABLED_Owner)
{
    // Takes one command per line and answers each with one line that begins with "reply". The loop
    // ends when the input closes.
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::string command(line, std::strcspn(line, "\n"));
        if (command == "create") {
            void* adapter = nullptr;
            // The join makes the result ready to read and also ends the creating thread. Linux
            // ties a parent-death signal to the thread that started the child, so a device started
            // directly from this thread would die here, while its owner still runs.
            std::thread([&] { adapter = library().create(kName, kTunnelType, nullptr); }).join();
            std::printf("reply %s\n", adapter ? "created" : ("failed " + std::to_string(LastError::get())).c_str());
        } else {
            std::printf("reply unknown\n");
        }
        // Output to a pipe is buffered, and the other side would wait for the reply without this.
        std::fflush(stdout);
    }
}

// The adapter of a program killed while it held it: its wireguard-go ends
// with it, and each way of removing the orphan takes its link, interface
// and device entry away.
TEST(WireGuardOrphanTest, AKilledOwnersDeviceEndsAndItsOrphanIsRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/net/tun is missing";
    for (const char* program : {"wireguard-go", "ip"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";

    ASSERT_TRUE(library().create && library().open && library().close) << dlerror();
    SimRootGuard root;
    WireGuardFaults::backed(true);
    enum class Removal { Clear,
                         CreateOver,
                         OpenAndClose };
    const struct {
        const char* name;
        Removal removal;
    } cases[] = {{"kyvsim wireguard clear", Removal::Clear},
                 {"a create of the same name", Removal::CreateOver},
                 {"an open and a close", Removal::OpenAndClose}};
    std::string problem = inPrivateNamespaces([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Started inside the private namespaces, so the owner and its device share the network
            // that linkExists looks at.
            HelperProcess owner("WireGuardOrphanTest.DISABLED_Owner");
            ASSERT_EQ(owner.send("create"), "created");
            auto adapter = WireGuardStore::findByName("KYVOrphan");
            ASSERT_TRUE(adapter);
            ASSERT_NE(adapter->daemonPid, 0u);
            EXPECT_FALSE(WireGuardStore::orphaned(*adapter));
            EXPECT_TRUE(ProcessLauncher::isRunning(adapter->daemonPid, adapter->daemonStart))
                << "the device outlives the thread that made it";
            EXPECT_TRUE(linkExists());

            owner.kill();
            // The wait comes before the orphan check, because the device may still be running just
            // after the kill.
            EXPECT_TRUE(endsSoon(adapter->daemonPid, adapter->daemonStart)) << "wireguard-go ends with its owner";
            EXPECT_TRUE(WireGuardStore::orphaned(*WireGuardStore::findByName("KYVOrphan")));

            switch (c.removal) {
            case Removal::Clear: {
                int status = -1;
                runKyvsim({"wireguard", "clear"}, &status);
                EXPECT_EQ(status, 0);
                // The cases that follow need backed devices too, so the setting is made again
                // after the clear.
                WireGuardFaults::backed(true);
                break;
            }
            case Removal::CreateOver: {
                void* again = library().create(kName, kTunnelType, nullptr);
                ASSERT_NE(again, nullptr) << "the orphan's name is free again, not " << LastError::get();
                ASSERT_EQ(WireGuardStore::adapters().size(), 1u);
                // A new id shows that the orphan was replaced and not taken over.
                EXPECT_NE(WireGuardStore::adapters().front().id, adapter->id);
                // Copied before the close, since the process id and start time are needed after
                // the adapter has left the store.
                const WireGuardStore::Adapter made = WireGuardStore::adapters().front();
                library().close(again);
                // The close leaves the device to end by itself; its link goes with it.
                EXPECT_TRUE(endsSoon(made.daemonPid, made.daemonStart)) << "the closed adapter's wireguard-go ends";
                break;
            }
            case Removal::OpenAndClose: {
                void* opened = library().open(kName);
                ASSERT_NE(opened, nullptr);
                library().close(opened);
                break;
            }
            }
            EXPECT_TRUE(WireGuardStore::adapters().empty());
            EXPECT_FALSE(interfaceExists());
            EXPECT_EQ(tunnelDevices(), 0u);
            EXPECT_FALSE(linkExists());
        }
    });
    // An ASSERT that fails in the lambda returns from the lambda only, so this reset is still
    // reached.
    WireGuardFaults::backed(false);
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <string>

#include "platform/devices/DeviceTree.h"
#include "platform/sim/wireguard/WireGuardFaults.h"
#include "platform/wireguard/WireGuardStore.h"
#include "support/PrivateNamespaces.h"
#include "support/ScopedEnv.h"
#include "support/SimRootGuard.h"
#include "WireGuardDll.h"

using namespace kyv::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kName = u"KYVEnding";
constexpr const char16_t* kTunnelType = u"KYV";

// A wireguard-go that answers on the control socket it is handed and, told
// to end, ends only once the release file exists, as a device whose link
// the kernel is still taking down; its start and end reach the library's
// log as its other lines do.
constexpr const char* kSlowDevice = R"PY(#!/usr/bin/env python3
import os, signal, socket, time
print("device start %d" % os.getpid(), flush=True)
def end(*_):
    while not os.path.exists(os.environ["SLOW_WG_RELEASE"]):
        time.sleep(0.01)
    print("device end %d" % os.getpid(), flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, end)
listener = socket.socket(fileno=int(os.environ["WG_UAPI_FD"]))
while True:
    connection, _ = listener.accept()
    connection.recv(4096)
    connection.sendall(b"errno=0\n\n")
    connection.close()
)PY";

std::mutex g_linesMutex;
std::condition_variable g_linesChanged;
std::vector<std::string> g_lines;

void collect(uint32_t, uint64_t, const char16_t* message)
{
    std::string line;
    for (; *message; ++message)
        line += static_cast<char>(*message);
    if (line.rfind("device ", 0) != 0)
        return;
    std::lock_guard lock(g_linesMutex);
    g_lines.push_back(line.substr(7, line.find(' ', 7) - 7));
    g_linesChanged.notify_all();
}

std::vector<std::string> deviceEvents()
{
    std::lock_guard lock(g_linesMutex);
    return g_lines;
}

} // namespace

// A close forgets the adapter at once and leaves the device to end by
// itself; the next create waits for that end before its own device starts.
TEST(WireGuardCloseTest, ACloseDoesNotWaitForTheDeviceAndTheNextCreateWaitsForItsEnd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private control socket folder needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/net/tun is missing";
    if (!haveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    WireGuardDll& library = WireGuardDll::loaded();
    ASSERT_TRUE(library.create && library.close && library.setLogger) << dlerror();
    SimRootGuard root;
    const fs::path bin = root.root() / "slow-wireguard";
    fs::create_directories(bin);
    std::ofstream(bin / "wireguard-go") << kSlowDevice;
    fs::permissions(bin / "wireguard-go", fs::perms::owner_all);
    const fs::path release = bin / "release";
    ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    ScopedEnv releaseEnv("SLOW_WG_RELEASE", release.c_str());
    library.setLogger(&collect);
    WireGuardFaults::backed(true);
    const auto letEnd = [&] { std::ofstream(release) << "go\n"; };

    std::string problem = inPrivateNamespaces([&] {
        void* first = library.create(kName, kTunnelType, nullptr);
        ASSERT_NE(first, nullptr);
        auto closed = std::async(std::launch::async, [&] { library.close(first); });
        const bool closeReturned = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!closeReturned)
            letEnd();
        ASSERT_TRUE(closeReturned) << "the close waited for the device's end";
        EXPECT_TRUE(WireGuardStore::adapters().empty());
        EXPECT_TRUE(DeviceTree::devices(WireGuardStore::kNetClassGuid, WireGuardStore::kEnumerator, false).empty());

        auto second = std::async(std::launch::async, [&] { return library.create(kName, kTunnelType, nullptr); });
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the create went ahead while the closed adapter's device still ran";
        letEnd();
        void* again = second.get();
        ASSERT_NE(again, nullptr);
        {
            // The device's lines reach the logger through the library's
            // reader of its output, which may trail the create's return.
            std::unique_lock lock(g_linesMutex);
            g_linesChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_lines.size() >= 3; });
        }
        EXPECT_EQ(deviceEvents(), (std::vector<std::string>{"start", "end", "start"}))
            << "the second device starts after the first has ended";
        library.close(again);
        WireGuardFaults::backed(false);
        // The last device ends at once now; its end is awaited before the root goes.
        std::unique_lock lock(g_linesMutex);
        EXPECT_TRUE(g_linesChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_lines.size() == 4; }));
    });
    WireGuardFaults::backed(false);
    library.setLogger(nullptr);
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

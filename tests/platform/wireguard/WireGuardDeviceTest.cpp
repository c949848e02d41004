#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dll/DiagnosticsVerbosity.h"
#include "platform/dll/LastError.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/wireguard/WireGuardFaults.h"
#include "platform/wireguard/WireGuardDevice.h"
#include "platform/wireguard/WireGuardStore.h"
#include "support/PrivateNamespaces.h"
#include "support/SimRootGuard.h"
#include "WireGuardDll.h"

using namespace kyv::platform;

namespace {

constexpr uint32_t kNotReady = 21;

WireGuardDll& library()
{
    return WireGuardDll::loaded();
}

// What the library handed its logger.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

void collect(uint32_t, uint64_t, const char16_t* text)
{
    std::string line;
    for (; text && *text; ++text)
        line += *text < 0x80 ? static_cast<char>(*text) : '?';
    std::lock_guard lock(g_linesMutex);
    g_lines.push_back(line);
}

std::vector<std::string> takeLines()
{
    std::lock_guard lock(g_linesMutex);
    return std::exchange(g_lines, {});
}

bool anyHolds(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The value of one variable in a process's environment; "(unset)" without it.
std::string environmentValue(uint32_t pid, const std::string& variable)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string prefix = variable + "=";
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        if (all.compare(start, prefix.size(), prefix) == 0)
            return all.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return "(unset)";
}

// A control socket as a killed wireguard-go leaves it: the file, nobody listening.
void leaveDeadSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

// Waits, at most 30 s, until the condition holds; whether it did.
template <class Condition>
bool waitUntil(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the process has ended and its parent has taken its exit status.
bool reaped(uint32_t pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string skipReason()
{
    if (::geteuid() != 0)
        return "network namespaces need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "/dev/net/tun is missing";
    if (!haveProgram("wireguard-go"))
        return "wireguard-go is not installed";
    return {};
}

} // namespace

// A device says as much as the program's log takes when it is made: only
// errors unless the log is at its debugging levels, where everything
// wireguard-go says reaches the library's logger. Either way it counts as
// made once it answers on its control socket, a dead device's socket of
// the same name in the way or not.
TEST(WireGuardDeviceTest, ADeviceLogsAsTheProgramsLogAsksAndIsReadyOnceItAnswers)
{
    if (const std::string reason = skipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_TRUE(library().create && library().close && library().setLogger) << dlerror();
    SimRootGuard root;
    WireGuardFaults::backed(true);
    library().setLogger(&collect);
    const struct {
        const char* name;
        bool verbose;
        const char* level;
        bool deadSocket;
    } cases[] = {{"a log at Info, over a dead device's socket", false, "error", true},
                 {"a log at Debug", true, "verbose", false},
                 {"at Info again", false, "error", false}};
    const std::string socket = "/var/run/wireguard/KYVLevel.sock";
    std::string problem = inPrivateNamespaces([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.deadSocket)
                leaveDeadSocket(socket);
            DiagnosticsVerbosity::set(c.verbose);
            takeLines();
            void* adapter = library().create(u"KYVLevel", u"KYV", nullptr);
            ASSERT_NE(adapter, nullptr) << LastError::get();
            const auto record = WireGuardStore::findByName("KYVLevel");
            ASSERT_TRUE(record);
            EXPECT_EQ(environmentValue(record->daemonPid, "LOG_LEVEL"), c.level);
            EXPECT_NE(WireGuardDevice::uapi("KYVLevel", "get=1\n").find("errno=0"), std::string::npos)
                << "the device answers as soon as it is made";
            // The close leaves the device to end; its end, and at Debug its
            // last line, are waited for.
            library().close(adapter);
            std::vector<std::string> lines;
            if (c.verbose)
                waitUntil([&] {
                    auto more = takeLines();
                    lines.insert(lines.end(), more.begin(), more.end());
                    return anyHolds(lines, "Shutting down");
                });
            EXPECT_TRUE(waitUntil([&] { return reaped(record->daemonPid) && !std::filesystem::exists(socket); }));
            const auto rest = takeLines();
            lines.insert(lines.end(), rest.begin(), rest.end());
            EXPECT_EQ(anyHolds(lines, "UAPI listener started"), c.verbose);
            EXPECT_EQ(anyHolds(lines, "DEBUG:"), c.verbose);
            EXPECT_FALSE(std::filesystem::exists(socket));
        }
    });
    DiagnosticsVerbosity::set(false);
    library().setLogger(nullptr);
    WireGuardFaults::backed(false);
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

// A wireguard-go that ends before it answers fails the create as not ready
// and leaves nothing running; the socket of a device that runs under the
// same name stays its own.
TEST(WireGuardDeviceTest, ADeviceThatEndsEarlyFailsAndLeavesAnotherDevicesSocket)
{
    if (const std::string reason = skipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_TRUE(library().create && library().close) << dlerror();
    SimRootGuard root;
    WireGuardFaults::backed(true);
    std::string problem = inPrivateNamespaces([&] {
        {
            SCOPED_TRACE("a name a link that is no tunnel holds");
            EXPECT_EQ(library().create(u"lo", u"KYV", nullptr), nullptr);
            EXPECT_EQ(LastError::get(), kNotReady);
            EXPECT_TRUE(WireGuardStore::adapters().empty());
            EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/lo.sock")) << "its socket goes with it";
        }
        {
            SCOPED_TRACE("the name of a running device");
            void* first = library().create(u"KYVHeld", u"KYV", nullptr);
            ASSERT_NE(first, nullptr) << LastError::get();
            const auto record = WireGuardStore::findByName("KYVHeld");
            ASSERT_TRUE(record);
            EXPECT_EQ(library().create(u"KYVHeld", u"KYV", nullptr), nullptr);
            EXPECT_EQ(LastError::get(), kNotReady);
            EXPECT_TRUE(ProcessLauncher::isRunning(record->daemonPid, record->daemonStart));
            EXPECT_NE(WireGuardDevice::uapi("KYVHeld", "get=1\n").find("errno=0"), std::string::npos)
                << "the running device still answers on its socket";
            library().close(first);
            // The close leaves the device to end.
            EXPECT_TRUE(waitUntil([&] { return reaped(record->daemonPid); }));
            EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/KYVHeld.sock"));
        }
        // Every wireguard-go the creates started has ended and been reaped.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    });
    WireGuardFaults::backed(false);
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

/*
 * Checks which addresses may be contacted for real and how the rest are answered. An address the
 * guard refuses gets its answer from a table that setReachable fills, and each such attempt adds a
 * journal entry, while loopback traffic really happens and leaves none. The tests drive this
 * through mayReallySend, connectProbe, check and a simulated ping.exe, then compare the journal
 * entry by entry, so the order of the calls matters. SimRootGuard has to exist before the table or
 * journal is touched.
 */
#include "support/SimRootGuard.h"

#include "platform/sockets/LocalPorts.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/OutboundGuard.h"
#include "support/ShellOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using kyv::platform::LocalPorts;
using kyv::platform::OutboundGuard;
namespace fs = std::filesystem;

namespace {

// A listening socket on 127.0.0.1 on a port the kernel picks.
struct Listener {
    // Runs before the constructor body, so the body can already bind this descriptor.
    // Close-on-exec keeps it out of programs that are started later.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener()
    {
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The chain stops at the first failure and leaves port at 0, which a test can check.
        // getsockname is needed because only the kernel knows the port it chose.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

std::string capture(const std::string& command, int& status)
{
    return shellOutput(command, &status);
}

} // namespace

TEST(OutboundGuard, OnlyLoopbackAndTheHostsNamespacesAreReallySent)
{
    struct Case {
        const char* address;
        bool send;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"198.18.0.1", true},
        {"198.19.255.254", true},
        {"192.0.0.1", true},
        {"198.20.0.1", false},
        {"192.0.0.8", false},
        {"8.8.8.8", false},
        {"1.1.1.1", false},
        {"10.0.0.1", false},
        {"2001:4860::8888", false},
        {"::ffff:8.8.8.8", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutboundGuard::mayReallySend(c.address), c.send) << c.address;
}

TEST(OutboundGuard, OtherAddressesAreAnsweredFromTheTableAndJournaled)
{
    SimRootGuard root;
    EXPECT_EQ(LocalPorts::connectProbe("8.8.8.8", 443, 200), 10060);
    OutboundGuard::setReachable("8.8.8.8", true);
    EXPECT_EQ(LocalPorts::connectProbe("8.8.8.8", 443, 200), 0);
    OutboundGuard::setReachable("8.8.8.8", false);
    EXPECT_EQ(OutboundGuard::check("udp", "8.8.8.8", 53), OutboundGuard::Verdict::Unreachable);

    // Loopback is really connected to and not journaled.
    Listener listener;
    // Port 0 means the listener failed to start, and the connect below would then prove nothing.
    ASSERT_NE(listener.port, 0);
    EXPECT_EQ(LocalPorts::connectProbe("127.0.0.1", listener.port, 5000), 0);

    auto journal = OutboundGuard::journal();
    // Two tcp probes and one udp check make three entries; the loopback probe adds none.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].kind, "tcp");
    EXPECT_EQ(journal[0].address, "8.8.8.8");
    EXPECT_EQ(journal[0].port, 443);
    EXPECT_EQ(journal[0].verdict, "unreachable");
    EXPECT_EQ(journal[1].verdict, "reachable");
    EXPECT_EQ(journal[2].kind, "udp");
    EXPECT_EQ(journal[2].verdict, "unreachable");
}

// In a namespace that holds only loopback nothing could leave even if the
// guard let it: public addresses answer from the table, loopback for real.
TEST(OutboundGuard, InANamespaceWithOnlyLoopbackPublicAddressesAnswerFromTheTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    if (std::system("ip netns list >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ip netns is not available";
    SimRootGuard root;
    // The process id keeps test binaries that run at the same time from choosing the same name.
    const std::string ns = "kyv-guard-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + ns).c_str()), 0);
    // Made only once the namespace exists; its destructor also deletes the namespace when a later
    // ASSERT returns early.
    struct Teardown {
        std::string ns;
        ~Teardown() { std::system(("ip netns delete " + ns + " 2>/dev/null").c_str()); }
    } teardown{ns};
    ASSERT_EQ(std::system(("ip netns exec " + ns + " ip link set lo up").c_str()), 0);

    // Set in this process but read by ping.exe, which runs as a process of its own.
    OutboundGuard::setReachable("8.8.8.8", true);
    const std::string ping = "ip netns exec " + ns + " '" + kyv::platform::WinPath::toHost("C:\\Windows\\System32\\ping.exe").string() + "' -n 1 ";
    int status = 0;
    std::string out = capture(ping + "8.8.8.8", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Reply from 8.8.8.8: bytes=32"), std::string::npos) << out;
    out = capture(ping + "1.1.1.1", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Request timed out."), std::string::npos) << out;
    out = capture(ping + "127.0.0.1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Reply from 127.0.0.1: bytes=32"), std::string::npos) << out;

    // A connect test from inside the namespace.
    pid_t child = ::fork();
    // The child enters the namespace by itself, so the test process stays in its own network.
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // _exit skips the destructors the child inherited; a normal exit path could run Teardown
        // and delete the namespace under the parent.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(90);
        Listener listener;
        // The first probe that fails picks the exit code, so 91, 92 or 93 tells the parent which
        // one it was, and 90 above means the namespace was not entered.
        int code = LocalPorts::connectProbe("8.8.8.8", 53, 1000) != 0         ? 91
            : LocalPorts::connectProbe("9.9.9.9", 53, 1000) != 10060          ? 92
            : LocalPorts::connectProbe("127.0.0.1", listener.port, 5000) != 0 ? 93
                                                                              : 0;
        ::_exit(code);
    }
    int childStatus = 0;
    // The child has to end before the journal is read, or its two entries could still be absent.
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);

    auto journal = OutboundGuard::journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].program, "ping.exe");
    EXPECT_EQ(journal[0].kind, "icmp");
    EXPECT_EQ(journal[0].address, "8.8.8.8");
    EXPECT_EQ(journal[0].verdict, "reachable");
    EXPECT_EQ(journal[1].address, "1.1.1.1");
    EXPECT_EQ(journal[1].verdict, "unreachable");
    EXPECT_EQ(journal[2].kind, "tcp");
    EXPECT_EQ(journal[2].verdict, "reachable");
    EXPECT_EQ(journal[3].address, "9.9.9.9");
    EXPECT_EQ(journal[3].verdict, "unreachable");
}

#include "support/SimRootGuard.h"

#include "platform/sockets/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

using kyv::platform::LoopbackPeer;
using kyv::platform::PeerProcess;

namespace {

// A thread in a network namespace of its own (as the core's tunnel tests
// run) finds the listener of its own loopback, which the process's main
// namespace does not list.
TEST(LoopbackPeer, TheListenerIsFoundInTheCallersNetworkNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    SimRootGuard root;
    std::string problem;
    std::optional<PeerProcess> owner;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        if (std::system("ip link set lo up") != 0) {
            problem = "cannot bring the namespace's loopback up";
            return;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        owner = LoopbackPeer::ownerOfListener(client);
        ::close(client);
        ::close(listener);
    }).join();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, ::getpid());
}

} // namespace

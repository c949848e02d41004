#include "support/SimRootGuard.h"

#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kyv::platform::LoopbackPeer;
using kyv::platform::PeerProcess;

namespace {

// A listener of this process on the loopback of the calling thread's
// namespace, its address in address; the socket, or -1.
int loopbackListener(sockaddr_in& address, int backlog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

// A listener as above and a connection to it; the connected socket, or -1.
int connectToOwnListener(int& listener)
{
    sockaddr_in address{};
    listener = loopbackListener(address, 1);
    if (listener < 0)
        return -1;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// In a forked holder: runs a shell, which says it runs and then waits for
// its input to end, or drops to an ordinary user, says so and waits until
// the parent has looked.
[[noreturn]] void changeAndWait(bool exec, int told, int go)
{
    if (exec) {
        ::dup2(told, 1);
        ::dup2(go, 0);
        ::execl("/bin/sh", "sh", "-c", "echo x; read line; true", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    char byte = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::write(told, "x", 1) != 1)
        ::_exit(5);
    ::_exit(::read(go, &byte, 1) == 0 ? 0 : 6);
}

// What a look finds after changeAndWait: the shell's image, or the child as
// an ordinary user. Without the right to trace other accounts' processes
// root may not read its descriptors any more: then nobody is found.
void expectChangedHolder(const std::vector<PeerProcess>& holders, bool exec, pid_t child, const std::string& shell)
{
    if (exec) {
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, child);
        EXPECT_EQ(holders[0].image, shell);
        return;
    }
    ASSERT_LE(holders.size(), 1u);
    for (const PeerProcess& holder : holders) {
        EXPECT_EQ(holder.pid, child);
        EXPECT_FALSE(holder.administrator);
        EXPECT_EQ(holder.account, "User");
    }
}

// A thread in a network namespace of its own (as the core's tunnel tests
// run) finds the listener of its own loopback, which the process's main
// namespace does not list; also when it looked up a listener of the main
// namespace before it moved.
TEST(LoopbackPeer, TheListenerIsFoundInTheCallersNetworkNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    SimRootGuard root;
    std::string problem;
    std::optional<PeerProcess> before;
    std::optional<PeerProcess> owner;
    std::thread([&] {
        int mainListener = -1;
        const int mainClient = connectToOwnListener(mainListener);
        if (mainClient >= 0)
            before = LoopbackPeer::ownerOfListener(mainClient);
        ::close(mainClient);
        ::close(mainListener);
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        if (std::system("ip link set lo up") != 0) {
            problem = "cannot bring the namespace's loopback up";
            return;
        }
        int listener = -1;
        const int client = connectToOwnListener(listener);
        ASSERT_GE(client, 0);
        owner = LoopbackPeer::ownerOfListener(client);
        ::close(client);
        ::close(listener);
    }).join();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->pid, ::getpid());
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, ::getpid());
}

// A holder that turns into another program, or drops to an ordinary user,
// after it was described is described again: what was known of it does not
// outlive the change.
TEST(LoopbackPeer, AHolderThatChangesIsDescribedAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    SimRootGuard root;
    const std::string shell = kyv::platform::WinPath::toWindows(std::filesystem::canonical("/bin/sh"));
    const std::string self = kyv::platform::WinPath::toWindows(std::filesystem::read_symlink("/proc/self/exe"));
    struct Case {
        const char* change;
        bool exec;
    };
    for (const Case& c : {Case{"runs another program", true}, Case{"drops to an ordinary user", false}}) {
        SCOPED_TRACE(c.change);
        sockaddr_in address{};
        const int listener = loopbackListener(address, 1);
        ASSERT_GE(listener, 0);

        int go[2];
        int told[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        // The child alone holds the connection, across its exec too.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::write(told[1], "c", 1) != 1)
                ::_exit(2);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1)
                ::_exit(3);
            changeAndWait(c.exec, told[1], go[0]);
        }
        ::close(told[1]);
        char byte = 0;
        ASSERT_EQ(::read(told[0], &byte, 1), 1);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        LoopbackPeer peer(accepted);
        std::vector<PeerProcess> holders = peer.holdersOfRemoteEnd();
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, child);
        EXPECT_EQ(holders[0].image, self);
        EXPECT_TRUE(holders[0].administrator);

        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ASSERT_EQ(::read(told[0], &byte, 1), 1);
        holders = peer.holdersOfRemoteEnd();
        expectChangedHolder(holders, c.exec, child, shell);

        ::close(go[1]);
        ::close(go[0]);
        ::close(told[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Nobody holds the far end any more.
        EXPECT_TRUE(peer.holdersOfRemoteEnd().empty());
        ::close(accepted);
        ::close(listener);
    }
}

// A program that connects again is found among the holders looked at
// before, with what was read of it then; that is used only while it still
// fits. Its second connection, once it runs another program or drops to an
// ordinary user, is not taken for the first one's holder.
TEST(LoopbackPeer, AHolderKnownFromAnEarlierConnectionIsDescribedAgainWhenItChanges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    SimRootGuard root;
    const std::string shell = kyv::platform::WinPath::toWindows(std::filesystem::canonical("/bin/sh"));
    const std::string self = kyv::platform::WinPath::toWindows(std::filesystem::read_symlink("/proc/self/exe"));
    for (const bool exec : {true, false}) {
        SCOPED_TRACE(exec ? "runs another program" : "drops to an ordinary user");
        sockaddr_in address{};
        const int listener = loopbackListener(address, 2);
        ASSERT_GE(listener, 0);

        int go[2];
        int told[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            char byte = 0;
            // One connection, looked at and closed; then the next, under
            // the same descriptor number.
            for (int round = 0; round < 2; ++round) {
                const int client = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::write(told[1], "c", 1) != 1 || ::read(go[0], &byte, 1) != 1)
                    ::_exit(2);
                if (round == 0)
                    ::close(client);
            }
            changeAndWait(exec, told[1], go[0]);
        }
        ::close(told[1]);
        std::vector<int> accepted;
        for (int round = 0; round < 2; ++round) {
            char byte = 0;
            ASSERT_EQ(::read(told[0], &byte, 1), 1);
            accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_GE(accepted.back(), 0);
            LoopbackPeer peer(accepted.back());
            const std::vector<PeerProcess> holders = peer.holdersOfRemoteEnd();
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_EQ(holders[0].pid, child);
            EXPECT_EQ(holders[0].image, self);
            EXPECT_TRUE(holders[0].administrator);
            if (round == 0) {
                ASSERT_EQ(::write(go[1], "x", 1), 1);
                continue;
            }
            // The change comes after this connection's first look.
            ASSERT_EQ(::write(go[1], "x", 1), 1);
            ASSERT_EQ(::read(told[0], &byte, 1), 1);
            const std::vector<PeerProcess> changed = peer.holdersOfRemoteEnd();
            expectChangedHolder(changed, exec, child, shell);
            // A new connection of this process is not the child's either.
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            const int mine = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(mine, 0);
            LoopbackPeer own(mine);
            const std::vector<PeerProcess> ours = own.holdersOfRemoteEnd();
            ASSERT_EQ(ours.size(), 1u);
            EXPECT_EQ(ours[0].pid, ::getpid());
            ::close(mine);
            ::close(client);
        }

        ::close(go[1]);
        ::close(go[0]);
        ::close(told[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const int socket : accepted)
            ::close(socket);
        ::close(listener);
    }
}

// A holder's children are read to the end of the kernel's list, however
// long: the one that holds the connection may come last.
TEST(LoopbackPeer, TheLastOfManyChildrenIsFoundHolding)
{
    SimRootGuard root;
    sockaddr_in address{};
    const int listener = loopbackListener(address, 1);
    ASSERT_GE(listener, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    LoopbackPeer peer(accepted);
    ASSERT_EQ(peer.holdersOfRemoteEnd().size(), 1u);

    // More children than one page of their list holds; only the last keeps
    // the connection.
    constexpr int kChildren = 700;
    int gate[2];
    int ready[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            if (i != kChildren - 1)
                ::close(client);
            char byte = 0;
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(2);
            ::_exit(::read(gate[0], &byte, 1) == 0 ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    ::close(ready[1]);
    for (int i = 0; i < kChildren; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    std::vector<int> pids;
    for (const PeerProcess& holder : peer.holdersOfRemoteEnd())
        pids.push_back(holder.pid);
    std::sort(pids.begin(), pids.end());
    std::vector<int> expected{::getpid(), int(children.back())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);

    ::close(gate[1]);
    for (const pid_t child : children)
        ::waitpid(child, nullptr, 0);
    ::close(gate[0]);
    ::close(ready[0]);
    ::close(client);
    ::close(accepted);
    ::close(listener);
}

} // namespace

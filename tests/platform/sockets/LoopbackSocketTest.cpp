#include "platform/sockets/LoopbackSocket.h"

#include "platform/host/SimRoot.h"
#include "support/ScopedEnv.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using kyv::platform::LoopbackSocket;
using kyv::platform::SimRoot;

namespace {

// A socket closed when the test is done with it.
class Socket {
public:
    explicit Socket(LoopbackSocket::Handle handle = LoopbackSocket::create()) : m_handle(handle) { }
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    LoopbackSocket::Handle get() const { return m_handle; }
    void reset()
    {
        if (m_handle != LoopbackSocket::kInvalid)
            LoopbackSocket::close(m_handle);
        m_handle = LoopbackSocket::kInvalid;
    }

private:
    LoopbackSocket::Handle m_handle;
};

sockaddr_in nameOf(LoopbackSocket::Handle socket, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (peer)
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
    else
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

int portOf(LoopbackSocket::Handle socket) { return ntohs(nameOf(socket, false).sin_port); }

std::string hostOf(LoopbackSocket::Handle socket)
{
    char text[INET_ADDRSTRLEN] = {};
    const sockaddr_in address = nameOf(socket, false);
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// A blocking listener the way the core makes its command socket.
void listenOn(const Socket& listener, int port)
{
    ASSERT_TRUE(LoopbackSocket::setExclusiveAddress(listener.get()));
    ASSERT_FALSE(LoopbackSocket::bindLoopback(listener.get(), port));
    ASSERT_TRUE(LoopbackSocket::listen(listener.get(), 4));
}

// The next connection waiting on a blocking listener.
Socket acceptOne(const Socket& listener)
{
    LoopbackSocket::setNonBlocking(listener.get());
    std::vector<LoopbackSocket::PollEntry> wait{{listener.get(), true}};
    std::error_code error;
    if (LoopbackSocket::poll(wait, -1, error) != 1)
        return Socket(LoopbackSocket::kInvalid);
    return Socket(LoopbackSocket::accept(listener.get(), error));
}

// Two roots run side by side on the host's one loopback, as the suite's
// tests do: each root's local servers and clients meet on the root's own
// address, so a port that one root's server gave up and another root's
// server took is refused to the first root's clients.
TEST(LoopbackSocket, TwoRootsOnOnePortNeverReachEachOther)
{
    SimRootGuard rootA;
    const std::string pathA = rootA.root().string();
    const std::string hostA = LoopbackSocket::localHost();
    SimRootGuard rootB;
    const std::string hostB = LoopbackSocket::localHost();
    ASSERT_NE(hostA, hostB);

    Socket listenerA;
    int port = 0;
    {
        const ScopedEnv a(SimRoot::kEnvName, pathA.c_str());
        listenOn(listenerA, 0);
        port = portOf(listenerA.get());
    }
    EXPECT_EQ(hostOf(listenerA.get()), hostA);
    Socket listenerB;
    listenOn(listenerB, port);
    EXPECT_EQ(hostOf(listenerB.get()), hostB);

    // While both listen, each root's client comes to its own root's server.
    const auto connectFrom = [&](const Socket& client) { return LoopbackSocket::connectLoopback(client.get(), port); };
    Socket clientA;
    {
        const ScopedEnv a(SimRoot::kEnvName, pathA.c_str());
        ASSERT_EQ(connectFrom(clientA), 0);
    }
    Socket clientB;
    ASSERT_EQ(connectFrom(clientB), 0);
    Socket acceptedA = acceptOne(listenerA);
    ASSERT_NE(acceptedA.get(), LoopbackSocket::kInvalid);
    EXPECT_EQ(ntohs(nameOf(acceptedA.get(), true).sin_port), portOf(clientA.get()));
    Socket acceptedB = acceptOne(listenerB);
    ASSERT_NE(acceptedB.get(), LoopbackSocket::kInvalid);
    EXPECT_EQ(ntohs(nameOf(acceptedB.get(), true).sin_port), portOf(clientB.get()));

    // Root A's server ends: its next client is refused, and root B's server
    // sees only root B's client come next.
    listenerA.reset();
    Socket lateA;
    {
        const ScopedEnv a(SimRoot::kEnvName, pathA.c_str());
        EXPECT_EQ(connectFrom(lateA), LoopbackSocket::kConnectionRefused);
    }
    Socket lateB;
    ASSERT_EQ(connectFrom(lateB), 0);
    Socket next = acceptOne(listenerB);
    ASSERT_NE(next.get(), LoopbackSocket::kInvalid);
    EXPECT_EQ(ntohs(nameOf(next.get(), true).sin_port), portOf(lateB.get()));
}

// A server that another program was told to bind at an address of its own
// (OpenVPN's management interface on 127.0.0.1) is reached there.
TEST(LoopbackSocket, ConnectReachesTheAddressGiven)
{
    SimRootGuard root;
    const Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    const Socket client;
    EXPECT_EQ(LoopbackSocket::connect(client.get(), "127.0.0.1", port), 0);
    // The local host is the root's own address, where nothing listens.
    const Socket local;
    EXPECT_EQ(LoopbackSocket::connectLoopback(local.get(), port), LoopbackSocket::kConnectionRefused);
    const Socket unnamed;
    EXPECT_EQ(LoopbackSocket::connect(unnamed.get(), "localhost", port), 10049);
}

} // namespace

/*
 * Accepts connections in a wait that an event descriptor can end. listen prepares the socket,
 * accept polls it together with m_wake, and wake makes m_wake readable. Nothing reads m_wake back,
 * so one wake ends the current wait and those that follow.
 */
#include "platform/sockets/TcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kyv::platform {

// Made here rather than in listen, so that a wake before listen is remembered.
TcpListener::TcpListener() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpListener::~TcpListener() = default;

TcpListener::Failure TcpListener::listen(const std::string& host, int port)
{
    m_socket = HostDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.valid()) return {"socket", errno};
    const int one = 1;
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    Failure failed;
    // The range is tested on the int because the cast above has already narrowed it: 65537 would
    // otherwise bind port 1.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        failed = {"bind", EINVAL};
    else if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        failed = {"bind", errno};
    else if (::listen(m_socket.get(), SOMAXCONN) != 0)
        failed = {"listen", errno};
    // errno was copied into failed beforehand, so closing the socket cannot disturb the reported
    // code.
    if (failed.call) m_socket.reset();
    return failed;
}

LoopbackSocket::Handle TcpListener::accept()
{
    pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    // The wake event is tested before the connection, so a stop wins even when a client is
    // waiting. An interrupted poll also ends here with kInvalid.
    if (ready <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) return LoopbackSocket::kInvalid;
    const int client = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Out of descriptors: a short pause keeps the waiting connection from
    // spinning the loop until some are free again.
    if (client < 0 && (errno == EMFILE || errno == ENFILE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return client < 0 ? LoopbackSocket::kInvalid : client;
}

void TcpListener::wake()
{
    // An eventfd takes exactly eight bytes and adds them to its counter. The result can be
    // ignored: a write refused because the counter is full finds it readable already.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
}

} // namespace kyv::platform

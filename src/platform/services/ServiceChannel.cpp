/*
 * Carries single text lines over loopback TCP connections. The serving side gets its socket and
 * port from listen and uses readLine and sendLine on the connections it accepts; request does the
 * whole exchange for the calling side and closes its socket whatever the result.
 */
#include "platform/services/ServiceChannel.h"

#include "platform/host/MachineNamespace.h"
#include "platform/sockets/LoopbackSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform {

int ServiceChannel::listen(uint16_t& port)
{
    const int fd = LoopbackSocket::create();
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Port 0 lets the system choose, so the real number has to be read back with getsockname
    // before it can be given to callers. It is in network byte order there.
    if (LoopbackSocket::bindLoopback(fd, 0) || !LoopbackSocket::listen(fd, 8) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::optional<std::string> ServiceChannel::readLine(int fd, std::chrono::milliseconds timeout, size_t maxBytes)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        if (text.size() > maxBytes || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pollfd waiter{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline test, so a silent peer
        // is given up at most about one slice late.
        if (poll(&waiter, 1, 100) <= 0)
            continue;
        char buffer[128];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<size_t>(got));
    }
    // Bytes received after the first line end are dropped, which fits one line per direction and
    // connection.
    return text.substr(0, text.find('\n'));
}

bool ServiceChannel::sendLine(int fd, const std::string& line)
{
    std::string text = line + "\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a SIGPIPE
    // that would end the process.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ServiceChannel::request(uint16_t port, const std::string& line,
                                                   std::chrono::milliseconds timeout)
{
    // A service of a root with a gateway listens on the machine's loopback:
    // the socket is made there, whichever namespace the caller is in.
    int fd = -1;
    if (!MachineNamespace::run([&] { fd = LoopbackSocket::create(); }) || fd < 0)
        return std::nullopt;
    std::optional<std::string> answer;
    if (LoopbackSocket::connectLoopback(fd, port) == 0 && sendLine(fd, line))
        answer = readLine(fd, timeout, 64);
    close(fd);
    return answer;
}

} // namespace kyv::platform

#include "platform/services/ServiceChannel.h"

#include "platform/host/MachineNamespace.h"
#include "platform/host/SimRoot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform {

namespace {

// On the root's own loopback address: a manager of one root never reaches
// a service of another that took the port of one that ended.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, SimRoot::loopbackAddress().c_str(), &address.sin_addr);
    return address;
}

} // namespace

int ServiceChannel::listen(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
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
        if (poll(&waiter, 1, 100) <= 0)
            continue;
        char buffer[128];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

bool ServiceChannel::sendLine(int fd, const std::string& line)
{
    std::string text = line + "\n";
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ServiceChannel::request(uint16_t port, const std::string& line,
                                                   std::chrono::milliseconds timeout)
{
    // A service of a root with a gateway listens on the machine's loopback:
    // the socket is made there, whichever namespace the caller is in.
    int fd = -1;
    if (!MachineNamespace::run([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }) || fd < 0)
        return std::nullopt;
    sockaddr_in address = loopback(port);
    std::optional<std::string> answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && sendLine(fd, line))
        answer = readLine(fd, timeout, 64);
    close(fd);
    return answer;
}

} // namespace kyv::platform

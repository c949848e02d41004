/*
 * Looks at local TCP ports in two independent ways: by reading the kernel's socket tables as text,
 * and by making a real connection that is closed at once. The first sends nothing; the second
 * reaches the listener and reports its outcome as a Winsock number.
 */
#include "platform/sockets/LocalPorts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform {

namespace {

constexpr int kWsaTimedOut = 10060;

int winsockCode(int error)
{
    switch (error) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return kWsaTimedOut;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case EADDRNOTAVAIL: return 10049;
    case EADDRINUSE: return 10048;
    case ECONNRESET: return 10054;
    case EACCES: return 10013;
    default: return 10022; // invalid argument
    }
}

constexpr const char* kListenState = "0A";

bool tableHasListener(const char* table, int port)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != kListenState)
            continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        try {
            // The port is the hexadecimal text after the last colon: 0100007F:1F90 is port 8080.
            // Text that stoi cannot read throws, and that row is skipped.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

} // namespace

bool LocalPorts::isListening(int port)
{
    if (port <= 0 || port > 65535)
        return false;
    // The IPv6 table is read only when the IPv4 one has no match.
    return tableHasListener("/proc/net/tcp", port) || tableHasListener("/proc/net/tcp6", port);
}

int LocalPorts::connectProbe(const std::string& address, int port, int timeoutMs)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // The range is tested on the int, as the cast above would turn 65616 into 80.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        return 10049;

    // Non-blocking, so connect does not wait for the handshake and poll sets the limit instead.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return winsockCode(errno);
    int result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) {
            result = winsockCode(errno);
        } else {
            // The socket turns writable on failure as well as on success; SO_ERROR tells which,
            // and 0 there leaves the result at 0.
            pollfd waitFor{fd, POLLOUT, 0};
            const int ready = ::poll(&waitFor, 1, timeoutMs);
            int error = 0;
            socklen_t length = sizeof error;
            if (ready == 0)
                result = kWsaTimedOut;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                result = winsockCode(errno);
            else if (error != 0)
                result = winsockCode(error);
        }
    }
    ::close(fd);
    return result;
}

} // namespace kyv::platform

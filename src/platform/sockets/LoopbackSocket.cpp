/*
 * Wraps the system's TCP calls for the local host and turns their failures first into portable
 * error codes and, on the client side, into Winsock numbers. A server goes through create,
 * bindLoopback, listen and accept. A client starts with connect and, while that gives kWouldBlock,
 * asks completeConnect for the outcome. No state is kept between calls: the caller holds the
 * handles and has to close them.
 */
#include "platform/sockets/LoopbackSocket.h"

#include "platform/host/SimRoot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kyv::platform {

namespace {

// Reads errno, so it has to come directly after the failed call, before another call can overwrite
// it.
std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

// address:port as the system's sockets take it; false for text that is no
// IPv4 address.
bool socketAddress(const std::string& address, int port, sockaddr_in& parsed)
{
    // Zeroed first because inet_pton fills in only sin_addr. The port is narrowed to 16 bits
    // without a check, so callers must pass 0 to 65535.
    parsed = {};
    parsed.sin_family = AF_INET;
    parsed.sin_port = htons(uint16_t(port));
    return ::inet_pton(AF_INET, address.c_str(), &parsed.sin_addr) == 1;
}

} // namespace

std::string LoopbackSocket::localHost()
{
    return SimRoot::loopbackAddress();
}

LoopbackSocket::Handle LoopbackSocket::create()
{
    // The new socket still blocks; setNonBlocking is a separate step here, whereas accept hands
    // out sockets that are non-blocking from the start.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket < 0 ? kInvalid : socket;
}

bool LoopbackSocket::setExclusiveAddress(Handle socket)
{
    // Clearing SO_REUSEADDR matters only to a later bind, so call this before bindLoopback.
    const int off = 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
}

bool LoopbackSocket::setNonBlocking(Handle socket)
{
    // The current flags are read and extended, since F_SETFL replaces the whole set and would drop
    // the others.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::error_code LoopbackSocket::bindLoopback(Handle socket, int port)
{
    sockaddr_in address;
    if (!socketAddress(localHost(), port, address))
        return std::make_error_code(std::errc::address_not_available);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return {};
    return lastError();
}

bool LoopbackSocket::listen(Handle socket, int backlog)
{
    return ::listen(socket, backlog) == 0;
}

LoopbackSocket::Handle LoopbackSocket::accept(Handle listener, std::error_code& error)
{
    // accept4 sets both flags as the socket is made, so no program started by another thread in
    // between can inherit it.
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        error = lastError();
        return kInvalid;
    }
    error.clear();
    return socket;
}

bool LoopbackSocket::setNoDelay(Handle socket, std::error_code& error)
{
    // Turns off the joining of small writes, so short messages leave without waiting for earlier
    // ones to be acknowledged.
    const int on = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
        return true;
    error = lastError();
    return false;
}

int64_t LoopbackSocket::receive(Handle socket, void* buffer, std::size_t size, bool peek, std::error_code& error)
{
    // error is written only on failure and keeps its old value otherwise, so test the result
    // before looking at it; send follows the same rule.
    const ssize_t received = ::recv(socket, buffer, size, peek ? MSG_PEEK : 0);
    if (received < 0)
        error = lastError();
    return received;
}

int64_t LoopbackSocket::send(Handle socket, const void* data, std::size_t size, std::error_code& error)
{
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a process-ending SIGPIPE. The
    // count may be smaller than size, and the caller then has to send the rest.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0)
        error = lastError();
    return sent;
}

void LoopbackSocket::shutdown(Handle socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

void LoopbackSocket::shutdownSend(Handle socket)
{
    ::shutdown(socket, SHUT_WR);
}

int64_t LoopbackSocket::pendingBytes(Handle socket)
{
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued > 0 ? queued : 0;
}

bool LoopbackSocket::peerClosed(Handle socket)
{
    // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported unasked. The zero
    // timeout makes this a glance at the present state.
    pollfd wait{socket, POLLRDHUP, 0};
    return ::poll(&wait, 1, 0) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void LoopbackSocket::close(Handle socket)
{
    ::close(socket);
}

int LoopbackSocket::winsockError(const std::error_code& error)
{
    if (!error)
        return 0;
    // The values are compared as errno numbers, which the generic category uses here. Several may
    // share one result: EPIPE and ECONNRESET both become kConnectionReset.
    switch (error.value()) {
    // A connect under way is EINPROGRESS here but "would block" in Winsock, so it shares the
    // number of an empty queue or a full buffer.
    case EINPROGRESS:
    case EAGAIN:
        return kWouldBlock;
    case EALREADY:
        return kAlreadyInProgress;
    case ECONNABORTED:
        return kConnectionAborted;
    case EPIPE:
    case ECONNRESET:
        return kConnectionReset;
    case EISCONN:
        return kIsConnected;
    case ENOTCONN:
        return kNotConnected;
    case ESHUTDOWN:
        return kShutDown;
    case ECONNREFUSED:
        return kConnectionRefused;
    case ETIMEDOUT:
        return 10060;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETUNREACH:
        return 10051;
    case EHOSTUNREACH:
        return 10065;
    case EACCES:
        return 10013;
    case EBADF:
    case ENOTSOCK:
        return 10038;
    case EINTR:
        return 10004;
    default:
        return 10022; // invalid argument
    }
}

int LoopbackSocket::startup(std::string& description)
{
    description = "WinSock 2.0";
    return 0;
}

void LoopbackSocket::cleanup() { }

int LoopbackSocket::connectLoopback(Handle socket, int port)
{
    return connect(socket, localHost(), port);
}

int LoopbackSocket::connect(Handle socket, const std::string& address, int port)
{
    sockaddr_in target;
    // Text that does not parse never reaches the system: "abc" becomes address_not_available and
    // then 10049.
    if (!socketAddress(address, port, target))
        return winsockError(std::make_error_code(std::errc::address_not_available));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0)
        return 0;
    return winsockError(lastError());
}

int LoopbackSocket::completeConnect(Handle socket, int timeoutMs)
{
    pollfd wait{socket, POLLOUT, 0};
    int ready = 0;
    // A signal ends poll early without saying anything about the connect, so the wait is taken up
    // again.
    do
        ready = ::poll(&wait, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return winsockError(lastError());
    if (ready == 0)
        return kWouldBlock;
    // A socket turns writable when its connect fails as well as when it succeeds; only SO_ERROR
    // tells which. A refused connect leaves ECONNREFUSED there and gives 10061, a finished one
    // leaves 0 and gives 0. Reading the option also clears it, so the outcome can be fetched once.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return winsockError(lastError());
    return winsockError(std::error_code(pending, std::generic_category()));
}

bool LoopbackSocket::wakePair(Handle& readEnd, Handle& writeEnd)
{
    // The handles are assigned only on success; after a failure the caller's values are untouched.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

int LoopbackSocket::poll(std::vector<PollEntry>& entries, int timeoutMs, std::error_code& error)
{
    std::vector<pollfd> waits;
    waits.reserve(entries.size());
    // An entry that wants nothing can still come back as failed, and one holding kInvalid is
    // passed over by the system because its descriptor is negative.
    for (const PollEntry& entry : entries)
        waits.push_back({entry.socket, short((entry.wantRead ? POLLIN : 0) | (entry.wantWrite ? POLLOUT : 0)), 0});
    const int ready = ::poll(waits.data(), waits.size(), timeoutMs);
    // The result flags of the entries are not updated on this path, so they may still show an
    // earlier wait.
    if (ready < 0) {
        error = lastError();
        return ready;
    }
    // waits has the same order as entries, so the index pairs them. failed can be set together
    // with readable, for instance when a peer hung up with data still queued.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].readable = waits[i].revents & POLLIN;
        entries[i].writable = waits[i].revents & POLLOUT;
        entries[i].failed = waits[i].revents & (POLLERR | POLLHUP | POLLNVAL);
    }
    return ready;
}

} // namespace kyv::platform

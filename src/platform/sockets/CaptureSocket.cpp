#include "platform/sockets/CaptureSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace kyv::platform {
namespace {

int winsockError(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
        return CaptureSocket::kAccessDenied;
    case ENETDOWN:
    case ENODEV:
        return CaptureSocket::kNetworkDown;
    default:
        return CaptureSocket::kInvalidArgument;
    }
}

struct Holder {
    std::string name;
    bool loopback = false;
};

// The interface of the caller's namespace that holds the address.
bool holderOf(uint32_t address, Holder& out)
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = all; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != address)
            continue;
        out.name = entry->ifa_name;
        out.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        found = true;
    }
    ::freeifaddrs(all);
    return found;
}

} // namespace

std::unique_ptr<CaptureSocket> CaptureSocket::open(int& error)
{
    // Linux hands a packet this machine sends only to sockets of every
    // protocol; the IPv4 ones are picked out as they come.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        error = winsockError(errno);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<CaptureSocket>(new CaptureSocket(fd));
}

CaptureSocket::~CaptureSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int CaptureSocket::bind(uint32_t address)
{
    Holder holder;
    if (!holderOf(address, holder))
        return kAddressNotAvailable;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ALL);
    local.sll_ifindex = static_cast<int>(::if_nametoindex(holder.name.c_str()));
    if (local.sll_ifindex == 0)
        return kAddressNotAvailable;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return winsockError(errno);
    m_bound = true;
    m_loopback = holder.loopback;
    return 0;
}

int CaptureSocket::setReceiveAll(bool on)
{
    if (!m_bound)
        return kInvalidArgument;
    m_receiveAll = on;
    return 0;
}

// A packet sent over loopback comes back in as received, so its outgoing
// copy is the same packet a second time.
bool CaptureSocket::wanted(const sockaddr_ll& from) const
{
    return from.sll_protocol == htons(ETH_P_IP) && !(m_loopback && from.sll_pkttype == PACKET_OUTGOING);
}

// Without receive-all a raw socket of protocol 0 reads nothing. Packets a
// receive would pass over are dropped here, so that a wait reports only
// what a receive returns.
int CaptureSocket::waitReadable(int timeoutMs, int& error)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, std::max<int>(0, static_cast<int>(left.count())));
        if (ready < 0) {
            error = winsockError(errno);
            return -1;
        }
        error = 0;
        if (ready == 0)
            return 0;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        uint8_t byte = 0;
        if (::recvfrom(m_fd, &byte, 1, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength) < 0) {
            error = winsockError(errno);
            return -1;
        }
        if (m_receiveAll && wanted(from))
            return 1;
        ::recv(m_fd, &byte, 1, MSG_TRUNC);
    }
}

int CaptureSocket::receive(uint8_t* buffer, size_t size, size_t& length)
{
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(m_fd, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0)
            return winsockError(errno);
        if (!wanted(from))
            continue;
        if (static_cast<size_t>(got) > size)
            return kMessageSize;
        length = static_cast<size_t>(got);
        return 0;
    }
}

} // namespace kyv::platform

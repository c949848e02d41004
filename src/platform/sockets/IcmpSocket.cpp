/*
 * Sends and receives ICMP messages over a raw socket, with some replies made up locally. sendTo
 * asks the outbound guard first: its verdict leads to a real send, to a queued echo reply, or to
 * nothing at all, and the last two still report success. receive empties that queue before it
 * waits on the socket, so both sources look alike to the caller. The queue is shared between the
 * two methods without a lock.
 */
#include "platform/sockets/IcmpSocket.h"

#include "platform/sockets/OutboundGuard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform {
namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

uint16_t checksum(const std::vector<uint8_t>& data)
{
    // The ones' complement sum runs over big-endian 16-bit words; an odd last byte counts as the
    // high half of a word.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (data.size() % 2)
        sum += static_cast<uint32_t>(data.back() << 8);
    // Folding can carry again: 0x1FFFF gives 0x10000, which takes a second pass to become 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

std::unique_ptr<IcmpSocket> IcmpSocket::open(std::string& error)
{
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        error = "socket: " + std::string(std::strerror(errno));
        return nullptr;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        // The text is taken before close, which may change errno.
        error = "bind: " + std::string(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<IcmpSocket>(new IcmpSocket(fd));
}

IcmpSocket::~IcmpSocket()
{
    ::close(m_fd);
}

bool IcmpSocket::sendTo(const std::vector<uint8_t>& message, const std::vector<uint8_t>& address, std::string& error)
{
    if (address.size() != 4) {
        error = "sendto: " + std::string(std::strerror(address.empty() ? EDESTADDRREQ : EAFNOSUPPORT));
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    switch (OutboundGuard::check("icmp", text, 0)) {
    case OutboundGuard::Verdict::Send:
        break;
    case OutboundGuard::Verdict::Reachable:
        // Any other message to a reachable address is accepted and gets no answer.
        if (message.size() >= 8 && message[0] == kEchoRequest && message[1] == 0) {
            std::vector<uint8_t> reply = message;
            reply[0] = kEchoReply;
            // The checksum field must be zero while the sum is taken. A reply of 00 00 00 00 00 01
            // 00 01 sums to 2, so the field becomes FF FD.
            reply[2] = reply[3] = 0;
            uint16_t sum = checksum(reply);
            reply[2] = static_cast<uint8_t>(sum >> 8);
            reply[3] = static_cast<uint8_t>(sum & 0xFF);
            m_answers.push_back({std::move(reply), text});
        }
        return true;
    case OutboundGuard::Verdict::Unreachable:
        return true;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, address.data(), 4);
    ssize_t sent = ::sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A short send sets no errno, so EMSGSIZE is reported for it.
    if (sent != static_cast<ssize_t>(message.size())) {
        error = "sendto: " + std::string(std::strerror(sent < 0 ? errno : EMSGSIZE));
        return false;
    }
    return true;
}

IcmpSocket::Read IcmpSocket::receive(std::vector<uint8_t>& buffer, size_t& length, std::string& source,
                                     std::chrono::steady_clock::time_point deadline, std::string& error)
{
    // A queued reply is handed out even when the deadline has passed.
    if (!m_answers.empty()) {
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        length = std::min(answer.message.size(), buffer.size());
        std::copy_n(answer.message.begin(), length, buffer.begin());
        source = answer.source;
        return Read::Datagram;
    }
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of timing out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Read::Timeout;
        pollfd ready{m_fd, POLLIN, 0};
        // The cap keeps the wait within poll's int; a longer one goes round the loop again.
        int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0) {
            error = "poll: " + std::string(std::strerror(errno));
            return Read::Failed;
        }
        if (polled == 0)
            continue;
        uint8_t packet[65536];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = ::recvfrom(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = "recvfrom: " + std::string(std::strerror(errno));
            return Read::Failed;
        }
        // A raw IPv4 socket hands over the IP header too; the caller reads ICMP.
        size_t header = got > 0 ? static_cast<size_t>((packet[0] & 0x0F) * 4) : 0;
        // A first byte of 0x45 means 5 words, so 20 bytes are skipped; a packet shorter than its
        // stated header is dropped.
        if (static_cast<size_t>(got) < header)
            continue;
        // Bytes beyond the buffer's size are lost, and length tells how many were kept.
        length = std::min(static_cast<size_t>(got) - header, buffer.size());
        std::copy_n(packet + header, length, buffer.begin());
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        source = text;
        return Read::Datagram;
    }
}

} // namespace kyv::platform

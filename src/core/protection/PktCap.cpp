/*
 * Copies IPv4 packets from a raw socket into a pcap file until a time or packet limit is reached.
 * run() goes through file, socket and read loop in that order and stops at the first that fails.
 * In the loop each packet is parsed, matched against the filter list and, if kept, passed with its
 * time stamp to the base class. The filters are read without a lock, so they have to be set before
 * run().
 */
#include "core/protection/PktCap.h"

#include "common/KYVLogger.h"

#include <arpa/inet.h>

namespace {
using kyv::platform::CaptureSocket;

bool utcNow(timespec& now)
{
    // timespec_get returns the base it was given on success and 0 on failure.
    return timespec_get(&now, TIME_UTC) == TIME_UTC;
}

uint16_t be16(const uint8_t* at)
{
    // Header fields arrive in network byte order: the bytes 0x01 0xBB give 443. Reading byte by
    // byte works at any alignment and on any host byte order.
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t be32(const uint8_t* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
        (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

} // namespace

PktCap::PktCap(std::string path, std::string address, const CaptureLimits& limits)
    : m_path(std::move(path)), m_address(std::move(address)), m_limits(limits)
{
    if (!m_limits.clock)
        m_limits.clock = utcNow;
}

bool PktCap::run()
{
    return create(m_path) && openSocket() && capture();
}

bool PktCap::openSocket()
{
    int error = 0;
    m_socket = CaptureSocket::open(error);
    if (!m_socket) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to open socket: " + std::to_string(error));
        return false;
    }
    in_addr address{};
    // inet_pton gives 1 on success, 0 for text that is no dotted IPv4 address, such as an empty
    // string, and -1 for an address family it doesn't support.
    const int converted = inet_pton(AF_INET, m_address.c_str(), &address);
    if (converted == 0) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to convert IPv4 address : not a valid IPv4 address: '" + m_address + "'");
        return false;
    }
    if (converted < 0) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to convert IPv4 address: " + m_address + ": " + std::to_string(CaptureSocket::kInvalidArgument));
        return false;
    }
    // s_addr is in network byte order, unlike the addresses in the filters.
    if (int failure = m_socket->bind(address.s_addr)) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to bind packet capture socket: " + std::to_string(failure));
        return false;
    }
    // Receive-all works on the interface of the bound address, so the bind must come first.
    if (int failure = m_socket->setReceiveAll(true)) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to set packet capture socket ioctl: " + std::to_string(failure));
        return false;
    }
    return true;
}

bool PktCap::capture()
{
    // One buffer serves all packets. Its size caps what a receive can deliver, so no record grows
    // past the snapshot length announced in the file header.
    std::vector<uint8_t> buffer(PktCapFile::kSnapshotLength);
    timespec start{};
    if (!m_limits.clock(start)) {
        KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to get timespec for packet capture");
        return false;
    }
    uint64_t written = 0;
    for (;;) {
        timespec now{};
        if (!m_limits.clock(now)) {
            KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to get timespec for while capturing packets");
            return false;
        }
        // Only whole seconds are compared: from 10.9 to 11.0 counts as 1. The limits are checked
        // before a wait, not during it, so with 64 seconds and a 5000 ms wait a quiet adapter may
        // end the capture some seconds late.
        const int64_t elapsed = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec);
        if (elapsed >= m_limits.seconds) {
            KYV_LOG(LOG_DEBUG, "PktCap: packet capture is complete after " + std::to_string(elapsed) + " seconds. total packets: " + std::to_string(written));
            return true;
        }
        // Counts packets written; those the filters drop don't use up the limit.
        if (written >= m_limits.packets) {
            KYV_LOG(LOG_DEBUG, "PktCap: packet capture is complete after " + std::to_string(written) + " packets. total time: " + std::to_string(elapsed) + " seconds");
            return true;
        }
        int error = 0;
        const int ready = m_socket->waitReadable(m_limits.waitMs, error);
        // A wait without a packet is no error. Going round again lets the time limit end the
        // capture even when no traffic comes.
        if (ready == 0)
            continue;
        if (ready < 0) {
            KYV_LOG(LOG_WARN, "PktCap: ERROR: failed on selecting raw socket for reading: " + std::to_string(error) + ": packet captured: " + std::to_string(written));
            return false;
        }
        size_t length = 0;
        if (int failure = m_socket->receive(buffer.data(), buffer.size(), length)) {
            KYV_LOG(LOG_WARN, "PktCap: ERROR: failed on recvfrom for capturuing packets: " + std::to_string(failure) + ": packet captured: " + std::to_string(written));
            return false;
        }
        // The packet's own time: the wait before it may have lasted seconds.
        timespec stamp{};
        if (!m_limits.clock(stamp)) {
            KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to get timespec for while capturing packets");
            return false;
        }
        IPv4PacketInfo info;
        // Parsing comes first because kept() reads the fields it fills. A packet that fails either
        // test is skipped and the capture goes on.
        if (!parseIPv4Header(buffer.data(), length, info) || !kept(m_filters, info))
            continue;
        if (!writePacket(buffer.data(), length, stamp)) {
            KYV_LOG(LOG_WARN, "PktCap: ERROR: failed to write packet during capture: packet captured: " + std::to_string(written));
            return false;
        }
        ++written;
    }
}

// Checks the length before each group of reads, so that no field is taken from beyond the received
// bytes. On false, info holds only zeros, because it is cleared first and filled after the last
// check.
bool PktCap::parseIPv4Header(const uint8_t* packet, size_t length, IPv4PacketInfo& info)
{
    info = IPv4PacketInfo{};
    if (length < 20) {
        KYV_LOG(LOG_DEBUG, "PktCap: packet smaller than IPv4 min header: " + std::to_string(length));
        return false;
    }
    const unsigned version = packet[0] >> 4;
    if (version != 4) {
        KYV_LOG(LOG_DEBUG, "PktCap: packet unexpected header version: " + std::to_string(version));
        return false;
    }
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and 0x4F
    // gives the maximum of 60.
    const uint32_t headerLength = (packet[0] & 0x0F) * 4u;
    if (headerLength < 20) {
        KYV_LOG(LOG_DEBUG, "PktCap: packet invalid IP header length: " + std::to_string(headerLength));
        return false;
    }
    if (length < headerLength) {
        KYV_LOG(LOG_DEBUG, "PktCap: packet header larger than caputred packet: " + std::to_string(headerLength) + " > " + std::to_string(length));
        return false;
    }
    info.headerLength = headerLength;
    info.totalLength = be16(packet + 2);
    info.flagsAndOffset = be16(packet + 6);
    info.protocol = packet[9];
    info.source = be32(packet + 12);
    info.destination = be32(packet + 16);
    // The low 13 bits are the fragment offset; the flag bits above are masked off, so 0x4000 still
    // counts as a first fragment. Later fragments carry no transport header, and their payload
    // would be misread as ports.
    const bool firstFragment = (info.flagsAndOffset & 0x1FFF) == 0;
    const size_t after = length - headerLength;
    // TCP and UDP both begin with source and destination port, two bytes each. When fewer than
    // four bytes follow, the ports stay 0 and the packet still parses, but then only filter
    // entries with port 0 can match it.
    if (firstFragment && (info.protocol == kTcp || info.protocol == kUdp) && after >= 4) {
        info.sourcePort = be16(packet + headerLength);
        info.destinationPort = be16(packet + headerLength + 2);
    } else if (firstFragment && info.protocol == kIcmp && after >= 1) {
        info.icmpType = packet[headerLength];
    }
    return true;
}

bool PktCap::kept(const std::vector<CaptureFilter>& filters, const IPv4PacketInfo& info)
{
    if (filters.empty())
        return true;
    // One matching entry is enough, but within an entry all three parts must match. With {0, 53,
    // kUdp}, a UDP packet from port 50000 to 53 is kept by its destination port, while a TCP
    // packet to 53 fails on the protocol.
    for (const CaptureFilter& filter : filters) {
        const bool address = filter.address == 0 || filter.address == info.source || filter.address == info.destination;
        const bool protocol = filter.protocol == 0 || filter.protocol == info.protocol;
        const bool port = filter.port == 0 || filter.port == info.sourcePort || filter.port == info.destinationPort;
        if (address && protocol && port)
            return true;
    }
    return false;
}

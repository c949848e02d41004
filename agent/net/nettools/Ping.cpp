/*
 * Measures round trips to one host by sending ICMP echo requests and counting the answers that
 * match. EchoReq drives the work: request() builds each message from the identifier, the current
 * sequence number and the payload, and isReply() tests what comes back against the same members.
 * seq_ therefore has to stay unchanged between a write and the reads that follow it. The sequence
 * runs on from one EchoReq to the next, which keeps late replies to an earlier call apart from new
 * ones.
 */
#include "agent/net/nettools/Ping.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <thread>

namespace kyv::agent::nettools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr auto kMinimum = std::chrono::milliseconds(10);

// Internet checksum: adds big-endian 16-bit words, folds the carries back into the low half and
// inverts the result. For identifier 0x1234, sequence 1 and the 32 'a' bytes the words add up to
// 0x63045, which folds to 0x304B and gives 0xCFB4.
std::uint16_t checksum(const std::vector<std::uint8_t>& data)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::string addressText(const std::vector<std::uint8_t>& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.size() == 4) ::inet_ntop(AF_INET, address.data(), text, sizeof text);
    if (address.size() == 16) ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

std::uint16_t word(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

} // namespace

Ping::Ping(std::shared_ptr<IcmpListener> listener)
    : pktBuff_(1600), targetIP_{127, 0, 0, 1}, payload_(32, 'a'), icmpListener_(std::move(listener))
{
    std::mt19937 random(static_cast<std::mt19937::result_type>(Clock::now().time_since_epoch().count()));
    id_ = static_cast<std::uint16_t>(random());
}

std::unique_ptr<Ping> Ping::NewPing(std::shared_ptr<IcmpListener> listener)
{
    return std::unique_ptr<Ping>(new Ping(std::move(listener)));
}

// Raising both limits needs the wait time first: from the 1 s defaults, SetTimeout(3 s) is refused
// until SetWaitime(3 s) has been accepted. A refused value leaves the old one in place.
Error Ping::SetWaitime(Duration wait)
{
    if (wait < kMinimum) return Error::make("wait time less than 10 milliseconds");
    if (wait < timeout_) return Error::make("wait time less than timeout");
    waitTime_ = wait;
    return {};
}

Error Ping::SetTimeout(Duration timeout)
{
    if (timeout < kMinimum) return Error::make("timeout less than 10 milliseconds");
    if (timeout > waitTime_) return Error::make("timeout greater than wait time");
    timeout_ = timeout;
    return {};
}

void Ping::SetTargetIP(const std::string& address)
{
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
        targetIP_.assign(bytes, bytes + 4);
    else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        targetIP_.assign(bytes, bytes + 16);
    else
        targetIP_.clear();
}

// Converts back from the stored bytes, so the text has inet_ntop's form whatever was passed in:
// "0:0:0:0:0:0:0:1" comes back as "::1". isReply compares source addresses with this form.
std::string Ping::TargetIP() const
{
    return addressText(targetIP_);
}

std::vector<std::uint8_t> Ping::request() const
{
    std::vector<std::uint8_t> message(8 + payload_.size());
    message[0] = kEchoRequest;
    message[4] = static_cast<std::uint8_t>(id_ >> 8);
    message[5] = static_cast<std::uint8_t>(id_);
    message[6] = static_cast<std::uint8_t>(seq_ >> 8);
    message[7] = static_cast<std::uint8_t>(seq_);
    std::copy(payload_.begin(), payload_.end(), message.begin() + 8);
    // The sum covers the whole message with its own two bytes still zero, so it must come after
    // every other field is filled in.
    std::uint16_t sum = checksum(message);
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return message;
}

// An echo reply to the current request from the target, and nothing else:
// the socket also sees its own requests, other hosts' replies and late
// replies to earlier requests.
bool Ping::isReply(const std::vector<std::uint8_t>& datagram, std::size_t length, const std::string& source) const
{
    // The length test also guards the reads of bytes 4 to 7 below; length, not the buffer's size,
    // tells how much arrived.
    if (length < 8 || datagram[0] != kEchoReply) return false;
    return word(datagram, 4) == id_ && word(datagram, 6) == seq_ && source == TargetIP();
}

Ping::Echo Ping::EchoReq(const ContextPtr& ctx, int totalReqs, bool stopOnSuccess)
{
    Echo out;
    if (totalReqs < 1) return out;
    auto listened = icmpListener_->ListenPacket("ip4:icmp", "0.0.0.0");
    if (listened.err) {
        out.err = Error::wrap("failed to listen for icmp", listened.err);
        return out;
    }
    // Closes the connection on every return below. It is declared after listened, so it runs while
    // the connection object still exists.
    struct Closer {
        PacketConn* conn;
        ~Closer() { conn->Close(); }
    } closer{listened.value.get()};
    PacketConn& conn = *listened.value;

    for (int i = 0; i < totalReqs;) {
        if (ctx->done()) {
            out.err = ctx->err();
            return out;
        }
        // Raised before the message is built, so that isReply looks for this request's number; it
        // wraps from 65535 to 0.
        ++seq_;
        if (Error err = conn.WriteTo(request(), targetIP_)) {
            out.err = Error::wrap("failed to write icmp packet", err);
            return out;
        }
        const auto sent = Clock::now();
        bool timedOut = false;
        bool lastDone = false;
        while (Clock::now() - sent < timeout_) {
            // The deadline counts from the send and not from each read, so unrelated datagrams
            // cannot stretch the wait for this request.
            conn.SetReadDeadline(sent + timeout_);
            std::size_t length = 0;
            std::string source;
            Error err = conn.ReadFrom(pktBuff_, length, source);
            if (err.is(PacketConn::deadlineExceeded())) {
                timedOut = true;
                break;
            }
            if (err) {
                out.err = Error::wrap("failed to read from icmp socket", err);
                return out;
            }
            const auto roundTrip = Clock::now() - sent;
            if (!isReply(pktBuff_, length, source)) continue;
            out.sum += std::chrono::duration_cast<Duration>(roundTrip);
            ++out.replies;
            if (stopOnSuccess) return out;
            lastDone = i >= totalReqs - 1;
            break;
        }
        if (timedOut || lastDone) {
            // A read that hit its deadline has used up the time-out: the next request goes at once.
            ++i;
            continue;
        }
        // With a 200 ms time-out and a 1 s wait time, an answer after 30 ms makes the next request
        // leave 1 s after this one, while silence lets it leave after 200 ms.
        std::this_thread::sleep_until(sent + waitTime_); // waitToSendNextReq
        ++i;
    }
    return out;
}

} // namespace kyv::agent::nettools

/*
 * Checks the ICMP echo client at two levels. A scripted listener feeds it chosen datagrams and
 * records what it writes, which tests the matching of replies and the request bytes without a
 * network. The remaining tests use real raw sockets on loopback, through the outbound guard and in
 * a separate network namespace, and skip where the privilege or the namespace is not available.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>

#include "agent/net/nettools/Ping.h"
#include "platform/sockets/IcmpSocket.h"
#include "platform/sockets/OutboundGuard.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace kyv::agent::nettools;
using namespace std::chrono_literals;

namespace {

// Real raw sockets need CAP_NET_RAW; without it the tests say so and skip.
bool rawSocketsAllowed()
{
    std::string error;
    // The error text is dropped, as callers need to know just whether a socket could be opened.
    return kyv::platform::IcmpSocket::open(error) != nullptr;
}

// The tunnel check's timing: short, with room for a busy machine.
std::unique_ptr<Ping> quickPing()
{
    auto ping = Ping::NewPing();
    // The time-out goes first: the wait time may equal it but not be shorter, and the default
    // time-out is above 200 ms, so the reverse order would be refused.
    EXPECT_FALSE(ping->SetTimeout(200ms));
    EXPECT_FALSE(ping->SetWaitime(200ms));
    return ping;
}

// A listener whose connection hands out scripted datagrams and counts opens.
struct Scripted : IcmpListener {
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::string source;
    };
    int opens = 0;
    std::deque<Datagram> datagrams;
    std::vector<std::vector<std::uint8_t>> written;

    // Keeps a reference to its listener, so the script and the recorded requests carry over from
    // one connection to the next. The listener must outlive its connections.
    struct Conn : PacketConn {
        Scripted& owner;
        explicit Conn(Scripted& o) : owner(o) { }
        Error WriteTo(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>&) override
        {
            owner.written.push_back(message);
            return {};
        }
        void SetReadDeadline(std::chrono::steady_clock::time_point) override { }
        Error ReadFrom(std::vector<std::uint8_t>& buffer, std::size_t& length, std::string& source) override
        {
            // An empty script stands for a deadline that has passed, reported at once and without
            // any real waiting.
            if (owner.datagrams.empty()) return deadlineExceeded();
            auto next = owner.datagrams.front();
            owner.datagrams.pop_front();
            // Copies into the caller's buffer without resizing it, so the buffer must already be
            // large enough; length tells how much of it is valid.
            std::copy(next.bytes.begin(), next.bytes.end(), buffer.begin());
            length = next.bytes.size();
            source = next.source;
            return {};
        }
        void Close() override { }
    };

    Result<std::unique_ptr<PacketConn>> ListenPacket(const std::string& network, const std::string& address) override
    {
        ++opens;
        EXPECT_EQ(network, "ip4:icmp");
        EXPECT_EQ(address, "0.0.0.0");
        return {std::make_unique<Conn>(*this), {}};
    }
};

// Builds the eight header bytes of an ICMP echo message: type, code, a checksum left at zero, then
// id and sequence with the high byte first. An id of 0x1234 becomes 0x12, 0x34.
std::vector<std::uint8_t> reply(std::uint8_t type, std::uint16_t id, std::uint16_t seq)
{
    return {type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq)};
}

} // namespace

TEST(Ping, TimingSettersKeepTheirOrder)
{
    auto ping = Ping::NewPing();
    EXPECT_EQ(ping->TargetIP(), "127.0.0.1");
    // Run against the defaults, where 200 ms is below the time-out and 2 s above the wait time.
    // Each refused call leaves the old values, so the order of these lines does not matter.
    EXPECT_EQ(ping->SetWaitime(200ms).text(), "wait time less than timeout");
    EXPECT_EQ(ping->SetTimeout(2s).text(), "timeout greater than wait time");
    EXPECT_EQ(ping->SetTimeout(9ms).text(), "timeout less than 10 milliseconds");
    EXPECT_EQ(ping->SetWaitime(9ms).text(), "wait time less than 10 milliseconds");
    // Lowering both: the time-out first.
    EXPECT_FALSE(ping->SetTimeout(200ms));
    EXPECT_FALSE(ping->SetWaitime(200ms));
    // Equal values were accepted just above; one millisecond more is refused.
    EXPECT_EQ(ping->SetTimeout(201ms).text(), "timeout greater than wait time");
    ping->SetTargetIP("not an address");
    // Text that does not parse clears the target instead of keeping the previous one.
    EXPECT_EQ(ping->TargetIP(), "");
    ping->SetTargetIP("::1");
    EXPECT_EQ(ping->TargetIP(), "::1");
}

TEST(Ping, OnlyTheReplyToTheCurrentRequestCounts)
{
    auto listener = std::make_shared<Scripted>();
    auto ping = Ping::NewPing(listener);
    // Ten milliseconds is the lowest value both setters take, as 9 ms is refused.
    ASSERT_FALSE(ping->SetTimeout(10ms));
    ASSERT_FALSE(ping->SetWaitime(10ms));

    EXPECT_EQ(ping->EchoReq(Context::background(), 0, false).replies, 0);
    EXPECT_EQ(listener->opens, 0) << "no socket for no requests";

    const std::uint16_t id = ping->id();
    // Sequence numbers start at 1. Each of the first five datagrams misses the awaited reply in
    // one respect: type, id, sequence, source or length. The cast keeps the neighbouring id within
    // 16 bits when id is 65535.
    listener->datagrams = {
        {reply(8, id, 1), "127.0.0.1"}, // our own request, seen on the raw socket
        {reply(0, static_cast<std::uint16_t>(id + 1), 1), "127.0.0.1"}, // another requester's reply
        {reply(0, id, 0), "127.0.0.1"}, // a late reply to an earlier request
        {reply(0, id, 1), "10.9.9.9"}, // another host
        {{0, 0, 0}, "127.0.0.1"}, // too short to be a reply
        {reply(0, id, 1), "127.0.0.1"}, // the reply
    };
    auto echo = ping->EchoReq(Context::background(), 1, false);
    EXPECT_FALSE(echo.err);
    EXPECT_EQ(echo.replies, 1);
    ASSERT_EQ(listener->written.size(), 1u);
    const auto& request = listener->written[0];
    // Eight header bytes and 32 bytes of data, which puts the last data byte at index 39.
    ASSERT_EQ(request.size(), 40u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[6] << 8 | request[7], 1);
    EXPECT_EQ(request[39], 'a');
    // The checksum makes the message sum to all ones.
    std::uint32_t sum = 0;
    // Adds the message as big-endian 16-bit words; the even size checked above keeps i + 1 in
    // range. The loop below folds the carries back in, so 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    for (std::size_t i = 0; i < request.size(); i += 2) sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);

    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_TRUE(ping->EchoReq(ctx, 3, false).err.is(Context::canceled()));
}

TEST(Ping, LoopbackAnswersOverARealRawSocket)
{
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
    SimRootGuard root;
    auto ping = quickPing();
    auto echo = ping->EchoReq(Context::background(), 3, false);
    EXPECT_FALSE(echo.err) << echo.err.text();
    EXPECT_EQ(echo.replies, 3);
    EXPECT_GT(echo.sum.count(), 0);

    auto once = ping->EchoReq(Context::background(), 3, true);
    EXPECT_EQ(once.replies, 1);
    // The sequence runs on across calls: three requests from the first call and one from the
    // second.
    EXPECT_EQ(ping->seq(), 4) << "stopOnSuccess sends one request";

    ping->SetTargetIP("::1");
    // The target is accepted as an address, but the write fails. rfind from position 0 tests for a
    // prefix, so the system's own wording after it may vary.
    auto v6 = ping->EchoReq(Context::background(), 3, false);
    EXPECT_EQ(v6.replies, 0);
    EXPECT_EQ(v6.err.text().rfind("failed to write icmp packet: ", 0), 0u) << v6.err.text();
    ping->SetTargetIP("");
    EXPECT_EQ(ping->EchoReq(Context::background(), 1, false).err.text().rfind("failed to write icmp packet: ", 0), 0u);
}

TEST(Ping, AddressesOutsideTheMachineAreAnsweredByTheGuard)
{
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
    SimRootGuard root;
    // The guard answers for an address marked reachable; the second address is left unmarked.
    kyv::platform::OutboundGuard::setReachable("203.0.113.5", true);
    auto ping = quickPing();
    ping->SetTargetIP("203.0.113.5");
    EXPECT_EQ(ping->EchoReq(Context::background(), 2, false).replies, 2);
    ping->SetTargetIP("203.0.113.6");
    auto unseeded = ping->EchoReq(Context::background(), 2, false);
    // Silence is not an error: the call succeeds with a count of zero.
    EXPECT_FALSE(unseeded.err);
    EXPECT_EQ(unseeded.replies, 0);
    // Two requests to each address, so the unanswered ones are journalled too.
    EXPECT_EQ(kyv::platform::OutboundGuard::journal().size(), 4u);
}

TEST(Ping, NamespaceThatIgnoresEchoesGivesNoReplies)
{
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
    SimRootGuard root;
    // Carries the child's result back to the parent, which does the checking.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never returns into the test runner or runs the cleanup
    // inherited from the parent.
    if (child == 0) {
        // A network namespace of its own, gone with this process.
        std::string result = "skip";
        // A new namespace starts with its loopback interface down, so it has to be brought up
        // before anything can be sent. If either step fails, the result stays "skip".
        if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
            // The temporary stream is flushed and closed at the end of this statement, so the
            // setting is in place before the first ping.
            std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
            auto ping = quickPing();
            auto echo = ping->EchoReq(Context::background(), 3, false);
            result = std::to_string(echo.replies) + " " + echo.err.text() + " " + std::to_string(ping->seq());
        }
        (void)!::write(pipe[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    char buffer[256] = {};
    // The parent has closed its own write end, so the read ends even if the child dies without
    // writing.
    ssize_t got = ::read(pipe[0], buffer, sizeof buffer - 1);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string result(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (result == "skip") GTEST_SKIP() << "no network namespace could be made here";
    // Replies, error text and sequence, joined by spaces. The error text is empty, hence two
    // spaces in a row: three requests sent, none answered, no error.
    EXPECT_EQ(result, "0  3");
}

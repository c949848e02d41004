/*
 * Runs a Windows-style ping: it parses the arguments, settles the target on one IPv4 address, then
 * sends or imitates one echo per round and prints each result and the closing statistics. In every
 * round OutboundGuard decides whether EchoSocket puts a real ICMP packet on the wire, a made-up
 * reply is used, or the round simply times out. Each of these paths ends in an Outcome, from which
 * ping() prints its line and updates its counters. Printer writes every line at once and also
 * gathers it for the returned result.
 */
#include "StandinCommand.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "platform/sockets/HostsFile.h"
#include "platform/sockets/OutboundGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

namespace {
using namespace kyv::platform;
using Clock = std::chrono::steady_clock;

// Windows sends one echo a second: a quicker answer waits out the rest.
constexpr std::chrono::milliseconds kEchoInterval{1000};

// parse() fills everything except address, which ping() sets once the target is known to be a
// literal or has been resolved.
struct Request {
    std::string target; // as given: an address or a name
    std::string address; // dotted IPv4
    bool untilStopped = false;
    // Ignored when untilStopped is set.
    int count = 4;
    int timeoutMs = 4000;
};

// Pass letter in lower case, as only the argument is lowered: 't' matches -t, -T, /t and /T.
bool isSwitch(const std::string& arg, char letter)
{
    return arg.size() == 2 && (arg[0] == '-' || arg[0] == '/') && std::tolower(static_cast<unsigned char>(arg[1])) == letter;
}

std::optional<int> positive(const std::string& text)
{
    // Nine digits at most keep std::stoi within an int, since 999999999 is below 2147483647. Signs
    // and spaces are refused as non-digits.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int value = std::stoi(text);
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The simulated host has no DNS server it may ask: a name resolves through
// the hosts file only, as a machine without a reachable server would.
std::optional<std::string> resolve(const std::string& name)
{
    if (lower(name) == "localhost")
        return "127.0.0.1";
    return HostsFile::lookup(name);
}

// Empty for a form Windows' ping would refuse or that is not simulated
// (IPv6, options other than -t, -n and -w).
std::optional<Request> parse(const std::vector<std::string>& args)
{
    Request request;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing -n or -w without a value misses the branch below and is refused as an unknown
        // switch.
        bool hasValue = i + 1 < args.size();
        if (isSwitch(args[i], 't')) {
            request.untilStopped = true;
        } else if ((isSwitch(args[i], 'n') || isSwitch(args[i], 'w')) && hasValue) {
            auto value = positive(args[i + 1]);
            if (!value)
                return std::nullopt;
            (isSwitch(args[i], 'n') ? request.count : request.timeoutMs) = *value;
            // Skips the value, which would otherwise be taken as the host.
            ++i;
        } else if (args[i].starts_with("-") || args[i].starts_with("/") || !request.target.empty()) {
            return std::nullopt;
        } else {
            request.target = args[i];
        }
    }
    in6_addr v6{};
    if (request.target.empty() || ::inet_pton(AF_INET6, request.target.c_str(), &v6) == 1)
        return std::nullopt;
    return request;
}

// The Internet checksum: a one's complement sum of 16-bit big-endian words, returned in network
// order so it can be stored straight in the header.
uint16_t checksum(const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (length % 2)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    // Folds the carries back in until 16 bits remain: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002,
    // whose complement is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// Starts out as TimedOut, so code that gets no answer can return it untouched.
struct Outcome {
    enum Kind { Reply,
                TimedOut,
                Unreachable,
                TransmitFailed } kind = TimedOut;
    long milliseconds = 0;
    int ttl = 0;
    std::string from; // who answered (the reporting router for Unreachable)
};

// An ICMP socket: raw where the program may (the service runs as root),
// else the unprivileged echo socket, which reports the TTL separately.
class EchoSocket {
public:
    EchoSocket()
    {
        m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (m_fd < 0) {
            // echo() relies on this flag, because the two socket kinds deliver different data: a
            // raw socket puts the IP header before the ICMP message, the echo socket does not.
            m_raw = false;
            m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
            int on = 1;
            if (m_fd >= 0)
                ::setsockopt(m_fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        }
    }
    ~EchoSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns the descriptor, and a copy would close it twice.
    EchoSocket(const EchoSocket&) = delete;
    EchoSocket& operator=(const EchoSocket&) = delete;

    Outcome echo(const std::string& address, int timeoutMs, uint16_t sequence) const;

private:
    int m_fd = -1;
    bool m_raw = true;
};

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Sends one request and reads until its answer arrives or the time runs out, skipping packets that
// belong to others.
Outcome EchoSocket::echo(const std::string& address, int timeoutMs, uint16_t sequence) const
{
    Outcome outcome;
    // Neither kind of socket could be opened. This shows up per echo, not at construction.
    if (m_fd < 0) {
        outcome.kind = Outcome::TransmitFailed;
        return outcome;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // The low 16 bits of the process id mark our requests, since a raw socket also receives ICMP
    // meant for other programs.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    unsigned char packet[sizeof(icmphdr) + 32] = {};
    auto* header = reinterpret_cast<icmphdr*>(packet);
    header->type = ICMP_ECHO;
    header->un.echo.id = htons(id);
    header->un.echo.sequence = htons(sequence);
    // Windows' payload: the alphabet from 'a' to 'w', repeated.
    for (size_t i = sizeof(icmphdr); i < sizeof packet; ++i)
        packet[i] = static_cast<unsigned char>('a' + (i - sizeof(icmphdr)) % 23);
    // Must come last, while the checksum field is still zero, because it covers the whole header
    // and payload.
    header->checksum = checksum(packet, sizeof packet);

    const auto sent = Clock::now();
    if (::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof packet) {
        outcome.kind = Outcome::TransmitFailed;
        return outcome;
    }
    const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Worked out anew on each pass, so unrelated packets cannot stretch the wait beyond
        // timeoutMs.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{m_fd, POLLIN, 0};
        // A poll that times out or fails leaves the outcome as TimedOut.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return outcome;
        unsigned char reply[1500];
        unsigned char control[64];
        sockaddr_in from{};
        iovec vector{reply, sizeof reply};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(m_fd, &message, 0);
        if (got < 0)
            continue;
        // The low four bits of the first byte give the IP header length in 32-bit words: 0x45
        // means 5 * 4 = 20 bytes.
        size_t offset = m_raw ? static_cast<size_t>((reply[0] & 0x0F) * 4) : 0;
        // Too short to hold an ICMP header, so it is skipped before any field is read.
        if (got < static_cast<ssize_t>(offset + sizeof(icmphdr)))
            continue;
        const auto* answer = reinterpret_cast<const icmphdr*>(reply + offset);
        if (answer->type == ICMP_DEST_UNREACH && m_raw) {
            // The error quotes our request: its IP header, then its ICMP header.
            size_t inner = offset + sizeof(icmphdr);
            if (got < static_cast<ssize_t>(inner + 1))
                continue;
            // The quoted IP header has its own length, read in the same way. The size is checked
            // again before the quoted ICMP header is used.
            size_t quoted = inner + static_cast<size_t>((reply[inner] & 0x0F) * 4);
            if (got < static_cast<ssize_t>(quoted + sizeof(icmphdr)))
                continue;
            const auto* request = reinterpret_cast<const icmphdr*>(reply + quoted);
            // Only an error quoting this very echo counts, as another program's failed request may
            // arrive here too.
            if (request->type == ICMP_ECHO && ntohs(request->un.echo.id) == id && ntohs(request->un.echo.sequence) == sequence) {
                outcome.kind = Outcome::Unreachable;
                outcome.from = dotted(from.sin_addr);
                return outcome;
            }
            continue;
        }
        // The kernel rewrites the id of an unprivileged echo socket.
        if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence || (m_raw && ntohs(answer->un.echo.id) != id))
            continue;
        outcome.kind = Outcome::Reply;
        outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        outcome.from = dotted(from.sin_addr);
        if (m_raw) {
            // Byte 8 of an IPv4 header is the TTL.
            outcome.ttl = reply[8];
        } else {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                // Present because the constructor switched on IP_RECVTTL for this kind of socket.
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    outcome.ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
            }
        }
        return outcome;
    }
}

// Each line goes out as it is made, so that a reader of a run that lasts
// until it is stopped sees the replies while they come.
class Printer {
public:
    // Keeps a reference, so the string must outlive the printer.
    explicit Printer(std::string& all) : m_all(all) { }
    void line(const std::string& text)
    {
        m_all += text + "\r\n";
        std::cout << text << "\r\n"
                  << std::flush;
    }

private:
    std::string& m_all;
};

// "ping [-t] [-n COUNT] [-w TIMEOUT-MS] HOST", printed as Windows prints it
// (CRLF line ends). Only loopback and the host's namespaces get real ICMP;
// the outbound guard answers for every other address. Exit code 0 when a
// reply line was printed (an unreachable report counts, as on Windows).
StandinResult ping(const StandinInvocation& run)
{
    auto request = parse(run.args);
    if (!request)
        return StandinCommand::unrecognised();
    StandinResult result;
    result.streamed = true;
    Printer out(result.stdoutText);

    in_addr literal{};
    // A literal address is printed alone, while a resolved name is printed with its address in
    // brackets.
    const bool isAddress = ::inet_pton(AF_INET, request->target.c_str(), &literal) == 1;
    if (isAddress) {
        request->address = dotted(literal);
    } else if (auto found = resolve(request->target)) {
        request->address = *found;
    } else {
        out.line("Ping request could not find host " + request->target + ". Please check the name and try again.");
        // A failed lookup ends the run before any echo, with no statistics.
        result.exitCode = 1;
        return result;
    }
    if (request->untilStopped) {
        // The run only ends by being ended: it is journaled as still running.
        StandinCommands::record(StandinCommands::Run{0, run.program, run.commandLine, Process::kStillActive, "", ""});
    }

    out.line("");
    out.line(isAddress ? "Pinging " + request->address + " with 32 bytes of data:"
                       : "Pinging " + request->target + " [" + request->address + "] with 32 bytes of data:");
    EchoSocket socket;
    int sent = 0;
    // Counts unreachable reports as well as echo replies and decides the loss and the exit code,
    // while replies counts only echo replies and feeds the round trip times.
    int received = 0;
    int replies = 0;
    long minimum = 0;
    long maximum = 0;
    long total = 0;
    // With -t the loop has no end of its own, so the statistics below belong to counted runs only.
    for (int i = 0; request->untilStopped || i < request->count; ++i) {
        const auto started = Clock::now();
        Outcome outcome;
        switch (OutboundGuard::check("icmp", request->address, 0)) {
        case OutboundGuard::Verdict::Send:
            // Sequence numbers start at 1 and wrap to 0 after 65535.
            outcome = socket.echo(request->address, request->timeoutMs, static_cast<uint16_t>(i + 1));
            break;
        case OutboundGuard::Verdict::Reachable:
            // Nothing is sent: the reply is made up with 1 ms and a TTL of 64.
            outcome = Outcome{Outcome::Reply, 1, 64, request->address};
            break;
        case OutboundGuard::Verdict::Unreachable:
            // Nothing is sent, but a lost echo still costs its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(request->timeoutMs));
            break;
        }
        ++sent;
        switch (outcome.kind) {
        case Outcome::Reply:
            // The first reply sets the minimum outright, as the starting 0 would otherwise win
            // every comparison.
            minimum = replies == 0 ? outcome.milliseconds : std::min(minimum, outcome.milliseconds);
            maximum = std::max(maximum, outcome.milliseconds);
            total += outcome.milliseconds;
            ++replies;
            ++received;
            out.line("Reply from " + outcome.from + ": bytes=32 " +
                     (outcome.milliseconds < 1 ? std::string("time<1ms") : "time=" + std::to_string(outcome.milliseconds) + "ms") +
                     " TTL=" + std::to_string(outcome.ttl));
            break;
        case Outcome::Unreachable:
            ++received;
            out.line("Reply from " + outcome.from + ": Destination host unreachable.");
            break;
        case Outcome::TimedOut:
            out.line("Request timed out.");
            break;
        case Outcome::TransmitFailed:
            out.line("PING: transmit failed. General failure.");
            break;
        }
        // Measured from the start of the round: a 3 ms reply waits about 997 ms more, and an echo
        // that took 4000 ms waits no longer. The last counted echo is not followed by a wait.
        if (request->untilStopped || i + 1 < request->count)
            std::this_thread::sleep_until(started + kEchoInterval);
    }

    const int lost = sent - received;
    out.line("");
    out.line("Ping statistics for " + request->address + ":");
    // sent is at least 1, as parse() refuses a count of 0, so the division holds. The percentage
    // is cut to a whole number: 1 lost of 3 prints 33%.
    out.line("    Packets: Sent = " + std::to_string(sent) + ", Received = " + std::to_string(received) + ", Lost = " +
             std::to_string(lost) + " (" + std::to_string(lost * 100 / sent) + "% loss),");
    // Without an echo reply there are no times to show, and the average would divide by zero.
    if (replies > 0) {
        out.line("Approximate round trip times in milli-seconds:");
        out.line("    Minimum = " + std::to_string(minimum) + "ms, Maximum = " + std::to_string(maximum) +
                 "ms, Average = " + std::to_string(total / replies) + "ms");
    }
    result.exitCode = received > 0 ? 0 : 1;
    return result;
}

StandinCommand command("ping", ping);

} // namespace

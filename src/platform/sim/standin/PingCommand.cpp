#include "StandinCommand.h"

#include "platform/sockets/OutboundGuard.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>

namespace {
using namespace kyv::platform;

struct Request {
    std::string target;
    int count = 4;
    int timeoutMs = 4000;
};

bool isSwitch(const std::string& arg, char letter)
{
    return arg.size() == 2 && (arg[0] == '-' || arg[0] == '/') && std::tolower(static_cast<unsigned char>(arg[1])) == letter;
}

std::optional<int> positive(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int value = std::stoi(text);
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

std::optional<Request> parse(const std::vector<std::string>& args)
{
    Request request;
    for (size_t i = 0; i < args.size(); ++i) {
        bool hasValue = i + 1 < args.size();
        if ((isSwitch(args[i], 'n') || isSwitch(args[i], 'w')) && hasValue) {
            auto value = positive(args[i + 1]);
            if (!value)
                return std::nullopt;
            (isSwitch(args[i], 'n') ? request.count : request.timeoutMs) = *value;
            ++i;
        } else if (args[i].starts_with("-") || args[i].starts_with("/") || !request.target.empty()) {
            return std::nullopt;
        } else {
            request.target = args[i];
        }
    }
    if (request.target == "localhost")
        request.target = "127.0.0.1";
    in_addr address{};
    if (::inet_pton(AF_INET, request.target.c_str(), &address) != 1)
        return std::nullopt;
    return request;
}

uint16_t checksum(const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// One real ICMP echo: the round trip in ms, or empty when no reply came.
// An unprivileged echo socket where the system allows it, else a raw one.
std::optional<long> echo(const std::string& target, int timeoutMs, uint16_t sequence)
{
    bool raw = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0)
        return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    const uint16_t id = static_cast<uint16_t>(::getpid());
    unsigned char packet[sizeof(icmphdr) + 32] = {};
    auto* header = reinterpret_cast<icmphdr*>(packet);
    header->type = ICMP_ECHO;
    header->un.echo.id = htons(id);
    header->un.echo.sequence = htons(sequence);
    for (size_t i = sizeof(icmphdr); i < sizeof packet; ++i)
        packet[i] = static_cast<unsigned char>('a' + (i - sizeof(icmphdr)) % 23);
    header->checksum = checksum(packet, sizeof packet);

    const auto sent = std::chrono::steady_clock::now();
    std::optional<long> result;
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof packet) {
        const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            unsigned char reply[1500];
            ssize_t got = ::recv(fd, reply, sizeof reply, 0);
            size_t offset = raw ? static_cast<size_t>((reply[0] & 0x0F) * 4) : 0;
            if (got < static_cast<ssize_t>(offset + sizeof(icmphdr)))
                continue;
            const auto* answer = reinterpret_cast<const icmphdr*>(reply + offset);
            // The kernel rewrites the id of an unprivileged echo socket.
            if (answer->type == ICMP_ECHOREPLY && ntohs(answer->un.echo.sequence) == sequence && (!raw || ntohs(answer->un.echo.id) == id)) {
                result = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
                             .count();
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// "ping [-n COUNT] [-w TIMEOUT-MS] ADDRESS", printed as Windows prints it.
// Exit code 0 when a reply came. Only loopback and the host's namespaces
// are pinged for real; the outbound guard answers for every other address.
StandinResult ping(const StandinInvocation& run)
{
    auto request = parse(run.args);
    if (!request)
        return StandinCommand::unrecognised();
    StandinResult result;
    std::string& out = result.stdoutText;
    out = "\r\nPinging " + request->target + " with 32 bytes of data:\r\n";
    int received = 0;
    long minimum = 0;
    long maximum = 0;
    long total = 0;
    for (int i = 0; i < request->count; ++i) {
        std::optional<long> time;
        switch (OutboundGuard::check("icmp", request->target, 0)) {
        case OutboundGuard::Verdict::Send:
            time = echo(request->target, request->timeoutMs, static_cast<uint16_t>(i + 1));
            break;
        case OutboundGuard::Verdict::Reachable:
            time = 1;
            break;
        case OutboundGuard::Verdict::Unreachable:
            break;
        }
        if (!time) {
            out += "Request timed out.\r\n";
            continue;
        }
        minimum = received == 0 ? *time : std::min(minimum, *time);
        maximum = std::max(maximum, *time);
        total += *time;
        ++received;
        out += "Reply from " + request->target + ": bytes=32 " + (*time < 1 ? std::string("time<1ms") : "time=" + std::to_string(*time) + "ms") + " TTL=64\r\n";
    }
    const int lost = request->count - received;
    out += "\r\nPing statistics for " + request->target + ":\r\n    Packets: Sent = " + std::to_string(request->count) + ", Received = " + std::to_string(received) + ", Lost = " + std::to_string(lost) + " (" + std::to_string(lost * 100 / request->count) + "% loss),\r\n";
    if (received > 0) {
        out += "Approximate round trip times in milli-seconds:\r\n    Minimum = " + std::to_string(minimum) + "ms, Maximum = " + std::to_string(maximum) + "ms, Average = " + std::to_string(total / received) + "ms\r\n";
    }
    result.exitCode = received > 0 ? 0 : 1;
    return result;
}

StandinCommand command("ping", ping);

} // namespace

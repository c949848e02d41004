#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kyv::platform {

// A raw ICMPv4 socket bound to 0.0.0.0, as a program opens one to send
// echo requests and read what ICMP traffic comes in (the IPv4 header
// removed). What it sends passes the outbound guard: to loopback and the
// namespaces' addresses for real; to any other address the simulated host
// answers from the reachability table: an echo request to a reachable
// address gets the echo reply its host would send, an unreachable one
// none, and nothing leaves the machine. Needs CAP_NET_RAW, as a raw socket
// needs administrator rights on Windows.
class IcmpSocket {
public:
    enum class Read { Datagram,
                      Timeout,
                      Failed };

    // Null and the system's error text when the socket cannot be opened.
    static std::unique_ptr<IcmpSocket> open(std::string& error);
    ~IcmpSocket();
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    // Sends one ICMP message to an address given as its bytes (4 for IPv4;
    // any other length is refused, as an IPv4 socket refuses it).
    bool sendTo(const std::vector<uint8_t>& message, const std::vector<uint8_t>& address, std::string& error);

    // One datagram into the buffer, with its source address as text, or
    // Timeout once the deadline passes.
    Read receive(std::vector<uint8_t>& buffer, size_t& length, std::string& source,
                 std::chrono::steady_clock::time_point deadline, std::string& error);

private:
    explicit IcmpSocket(int fd) : m_fd(fd) { }

    struct Answer {
        std::vector<uint8_t> message;
        std::string source;
    };

    int m_fd = -1;
    std::deque<Answer> m_answers; // the simulated host's replies, read before the socket
};

} // namespace kyv::platform

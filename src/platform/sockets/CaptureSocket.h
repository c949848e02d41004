#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct sockaddr_ll;

namespace kyv::platform {

// A raw IPv4 socket in receive-all mode (SIO_RCVALL), as a capture opens
// one: bound to an address of this machine, it reads every IPv4 packet of
// the interface that holds the address, in both directions, from its IPv4
// header on. Here it reads the Linux interface holding the address in the
// caller's network namespace (a packet crossing loopback is read once).
// Results are Winsock error numbers; needs CAP_NET_RAW, as a raw socket
// needs administrator rights on Windows.
class CaptureSocket {
public:
    static constexpr int kAccessDenied = 10013; // WSAEACCES
    static constexpr int kInvalidArgument = 10022; // WSAEINVAL
    static constexpr int kMessageSize = 10040; // WSAEMSGSIZE
    static constexpr int kAddressNotAvailable = 10049; // WSAEADDRNOTAVAIL
    static constexpr int kNetworkDown = 10050; // WSAENETDOWN

    // socket(AF_INET, SOCK_RAW, 0); null and the error when refused.
    static std::unique_ptr<CaptureSocket> open(int& error);
    ~CaptureSocket();
    CaptureSocket(const CaptureSocket&) = delete;
    CaptureSocket& operator=(const CaptureSocket&) = delete;

    // Binds to an IPv4 address given in network byte order; 10049 when no
    // interface holds it.
    int bind(uint32_t address);
    // SIO_RCVALL on (only after bind, else 10022) or off.
    int setReceiveAll(bool on);
    // 1 when a packet waits, 0 when none came within the time, -1 and the
    // error when the wait failed.
    int waitReadable(int timeoutMs, int& error);
    // The packet a wait reported, into the buffer; 10040 when it is longer than the buffer
    // (the packet is gone then, as on Windows).
    int receive(uint8_t* buffer, size_t size, size_t& length);

private:
    explicit CaptureSocket(int fd) : m_fd(fd) { }
    // An IPv4 packet a receive returns.
    bool wanted(const sockaddr_ll& from) const;

    int m_fd = -1;
    bool m_bound = false;
    bool m_receiveAll = false;
    bool m_loopback = false;
};

} // namespace kyv::platform

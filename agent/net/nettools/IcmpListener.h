#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::nettools {

// A packet connection of the ICMP echo requester: one datagram per write
// and per read, the IPv4 header already removed from what is read.
class PacketConn {
public:
    virtual ~PacketConn() = default;
    // address: 4 bytes for IPv4, 16 for IPv6, none when unset.
    virtual Error WriteTo(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& address) = 0;
    virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
    // The datagram's length and source address text; an error that is
    // deadlineExceeded() when the read deadline passed first.
    virtual Error ReadFrom(std::vector<std::uint8_t>& buffer, std::size_t& length, std::string& source) = 0;
    virtual void Close() = 0;

    // The error ReadFrom gives when its deadline passed.
    static const Error& deadlineExceeded();
};

// Opens the requester's packet connection.
class IcmpListener {
public:
    virtual ~IcmpListener() = default;
    virtual Result<std::unique_ptr<PacketConn>> ListenPacket(const std::string& network, const std::string& address) = 0;
};

// The production listener: a raw ICMPv4 socket ("ip4:icmp") bound to
// 0.0.0.0, whatever it is asked for.
class NetListener : public IcmpListener {
public:
    Result<std::unique_ptr<PacketConn>> ListenPacket(const std::string& network, const std::string& address) override;
};

} // namespace kyv::agent::nettools

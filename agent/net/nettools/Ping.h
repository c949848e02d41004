#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/net/nettools/IcmpListener.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::nettools {

// ICMPv4 echo requests to one target over a raw socket, counting the
// matching replies and their round-trip times. One caller at a time; each
// EchoReq opens and closes its own socket, so several requesters can run
// at once, kept apart by identifier, sequence and source.
class Ping {
public:
    using Duration = std::chrono::nanoseconds;

    struct Echo {
        int replies = 0;
        Duration sum{0};
        Error err;
    };

    // Target 127.0.0.1, time-out and wait time 1 s, a random identifier.
    static std::unique_ptr<Ping> NewPing(std::shared_ptr<IcmpListener> listener = std::make_shared<NetListener>());

    // Keep 10 ms <= time-out <= wait time: to lower both, set the time-out first.
    Error SetWaitime(Duration wait);
    Error SetTimeout(Duration timeout);

    // Text of an IPv4 or IPv6 address; anything else leaves the target unset.
    void SetTargetIP(const std::string& address);
    // The target's text; empty when unset.
    std::string TargetIP() const;

    // Sends up to totalReqs requests, one per wait time, and counts the
    // replies; with stopOnSuccess it returns at the first reply. The context
    // is tested before each request. The counts so far come back with an error.
    Echo EchoReq(const ContextPtr& ctx, int totalReqs, bool stopOnSuccess);

    std::uint16_t id() const { return id_; }
    std::uint16_t seq() const { return seq_; }

private:
    explicit Ping(std::shared_ptr<IcmpListener> listener);
    std::vector<std::uint8_t> request() const;
    bool isReply(const std::vector<std::uint8_t>& datagram, std::size_t length, const std::string& source) const;

    std::vector<std::uint8_t> pktBuff_;
    std::uint16_t id_ = 0;
    std::uint16_t seq_ = 0;
    std::vector<std::uint8_t> targetIP_;
    std::vector<std::uint8_t> payload_;
    std::shared_ptr<IcmpListener> icmpListener_;
    Duration waitTime_ = std::chrono::seconds(1);
    Duration timeout_ = std::chrono::seconds(1);
};

} // namespace kyv::agent::nettools

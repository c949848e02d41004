/*
 * Defines the interface through which the monitor sends echo requests to a target it can change.
 */
#pragma once

#include <chrono>
#include <string>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::networkmonitor {

// ICMP echo tests of one target.
class Pinger {
public:
    // sum adds up the round trips, so the mean is sum / replies and needs a check for zero replies
    // first.
    struct Echo {
        int replies = 0;
        std::chrono::nanoseconds sum{0};
        Error err;
    };

    virtual ~Pinger() = default;
    virtual Echo EchoReq(const ContextPtr& ctx, int count, bool stopOnSuccess) = 0;
    virtual void SetTargetIP(const std::string& address) = 0;
    virtual std::string TargetIP() const = 0;
};

} // namespace kyv::agent::networkmonitor

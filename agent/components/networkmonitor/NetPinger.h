/*
 * Adapts the agent's ping tool to the interface the monitor uses. The adapter is the tool's sole
 * owner and uses it without a check, so a caller passing its own must not pass null.
 */
#pragma once

#include <memory>

#include "agent/components/networkmonitor/Pinger.h"
#include "agent/net/nettools/Ping.h"

namespace kyv::agent::networkmonitor {

// The agent's ICMP echo requester in the monitor's role.
class NetPinger : public Pinger {
public:
    explicit NetPinger(std::unique_ptr<nettools::Ping> ping = nettools::Ping::NewPing());

    Echo EchoReq(const ContextPtr& ctx, int count, bool stopOnSuccess) override;
    void SetTargetIP(const std::string& address) override { ping_->SetTargetIP(address); }
    std::string TargetIP() const override { return ping_->TargetIP(); }

private:
    std::unique_ptr<nettools::Ping> ping_;
};

} // namespace kyv::agent::networkmonitor

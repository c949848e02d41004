#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/components/networkmonitor/LookUphoster.h"

namespace kyv::agent::networkmonitor {

// The agent's own resolver: it asks the DNS servers configured on the
// device's interfaces directly over UDP port 53, neither the system's
// resolver function nor its hosts file, so a look-up shows whether those
// servers answer.
class DnsClient : public LookUphoster {
public:
    using ServerList = std::function<Result<std::vector<std::string>>()>;

    // Without a list, the IPv4 DNS servers of the interfaces that are up.
    explicit DnsClient(std::chrono::milliseconds timeout = std::chrono::seconds(4), ServerList servers = {});

    Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string& host) override;

    static Result<std::vector<std::string>> InterfaceServers();

private:
    std::chrono::milliseconds timeout_;
    ServerList servers_;
};

} // namespace kyv::agent::networkmonitor

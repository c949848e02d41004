#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::sase {

// The DNS filters of the tunnel: eight filters in a dynamic filtering
// session that let DNS (remote port 53) leave only through the tunnel
// adapter. Closing the session, or the end of the process, removes them.
class firewallMgr {
public:
    static constexpr std::uint16_t dnsPort = 53;
    static constexpr std::uint64_t allowWeight = 512;
    static constexpr std::uint64_t blockWeight = 256;

    firewallMgr() = default;
    ~firewallMgr();
    firewallMgr(const firewallMgr&) = delete;
    firewallMgr& operator=(const firewallMgr&) = delete;

    // How long a transaction waits for another session's to end; past it
    // the step fails like any other filter error.
    void setTransactionWait(std::chrono::milliseconds wait) { m_transactionWait = wait; }

    Error open();
    // All eight filters in one transaction, or none.
    Error applyTramvexRules();
    Error clearAllRules();

    bool rulesSet() const { return m_rulesSet; }
    bool sessionOpen() const { return m_engineHandle != nullptr; }

private:
    Error setOutboundDNSTramvexPermit(const std::string& name, const windowsapi::Guid& layer);
    Error setOutBoundDNSBlock(const std::string& name, const windowsapi::Guid& layer);
    Error addFilter(const std::string& name, const windowsapi::Guid& layer, bool permit, std::uint64_t luid);

    windowsapi::Handle m_engineHandle = nullptr;
    bool m_rulesSet = false;
    std::chrono::milliseconds m_transactionWait = std::chrono::seconds(60);
};

} // namespace kyv::agent::sase

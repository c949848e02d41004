#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

// The tunnel policy as the back end's tunnelWFP document leaves it: ranges
// denied and permitted through the tunnel adapters, and ranges denied on
// the physical LAN adapters. Each set has its own lock; a copy takes all
// three in one fixed order (deny, permit, LAN adapter deny).
class TunnelPolicy {
public:
    struct Snapshot {
        std::vector<std::string> deny;
        std::vector<std::string> permit;
        std::vector<std::string> lanAdapterDeny;
    };

    void setDeny(std::set<std::string> ranges);
    void setPermit(std::set<std::string> ranges);
    void setLanAdapterDeny(std::set<std::string> ranges);
    Snapshot snapshot() const;

private:
    mutable std::mutex m_tunnelDenyMutex;
    std::set<std::string> m_tunnelDenyRanges;
    mutable std::mutex m_tunnelPermitMutex;
    std::set<std::string> m_tunnelPermitRanges;
    mutable std::mutex m_lanAdapterDenyMutex;
    std::set<std::string> m_lanAdapterDenyRanges;
};

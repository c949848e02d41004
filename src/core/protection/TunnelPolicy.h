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

    // Each replaces one set when the new content differs from the stored
    // one; true when it did.
    bool replaceDeny(std::set<std::string> ranges);
    bool replacePermit(std::set<std::string> ranges);
    bool replaceLanAdapterDeny(std::set<std::string> ranges);

private:
    mutable std::mutex m_tunnelWfpDenyMutex;
    std::set<std::string> m_tunnelWfpDenyRanges;
    mutable std::mutex m_tunnelWfpPermitMutex;
    std::set<std::string> m_tunnelWfpPermitRanges;
    mutable std::mutex m_adapterWfpDenyMutex;
    std::set<std::string> m_adapterWfpDenyRanges;
};

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// One Windows Firewall rule (INetFwRule), as far as this product names one.
struct FirewallRule {
    static constexpr int32_t kDirectionIn = 1; // NET_FW_RULE_DIR_IN
    static constexpr int32_t kDirectionOut = 2; // NET_FW_RULE_DIR_OUT
    static constexpr int32_t kActionBlock = 0; // NET_FW_ACTION_BLOCK
    static constexpr int32_t kActionAllow = 1; // NET_FW_ACTION_ALLOW

    std::string name;
    std::string description;
    int32_t direction = kDirectionIn;
    int32_t action = kActionAllow;
    bool enabled = true;
};

// The firewall policy's rule collection (INetFwRules) of the simulated host,
// shared by every process of a root. Results are HRESULTs.
class FirewallRules {
public:
    static constexpr int32_t S_OK_CODE = 0;
    static constexpr int32_t E_INVALIDARG_CODE = static_cast<int32_t>(0x80070057u);
    static constexpr int32_t E_UNEXPECTED_CODE = static_cast<int32_t>(0x8000ffffu);

    int32_t add(const FirewallRule& rule);
    // Every rule of that name (case ignored); a name that is not there
    // answers S_OK as well.
    int32_t remove(std::string_view name);
    // The rules in the order they were added.
    int32_t list(std::vector<FirewallRule>& out);
};

} // namespace kyv::platform

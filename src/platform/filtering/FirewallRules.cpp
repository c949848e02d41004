/*
 * Stores, deletes and lists firewall rules as rows of the fw_rules table in the shared host state.
 * Each call reaches the table through HostState::of, which creates it on first use, and turns a
 * thrown standard exception into E_UNEXPECTED_CODE. Only remove consults the simulated faults.
 */
#include "platform/filtering/FirewallRules.h"

#include "platform/filtering/FirewallStore.h"

#include <exception>

namespace kyv::platform {

int32_t FirewallRules::add(const FirewallRule& rule)
{
    if (rule.name.empty())
        return E_INVALIDARG_CODE;
    try {
        HostState::of(FirewallStore::kTables).transaction([&](HostState::Tx& tx) {
            // Parameters are bound as blobs, so the casts turn them into real text and integers.
            // Nothing makes a name unique: adding one twice keeps two rows.
            tx.exec("INSERT INTO fw_rules(name, description, direction, action, enabled) VALUES(CAST(? AS TEXT),"
                    " CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS INTEGER))",
                    {rule.name, rule.description, std::to_string(rule.direction), std::to_string(rule.action),
                     rule.enabled ? "1" : "0"});
        });
        return S_OK_CODE;
    } catch (const std::exception&) {
        return E_UNEXPECTED_CODE;
    }
}

int32_t FirewallRules::remove(std::string_view name)
{
    try {
        if (int32_t fault = FirewallStore::faultFor(FirewallOperation::Remove))
            return fault;
        HostState::of(FirewallStore::kTables).transaction([&](HostState::Tx& tx) {
            // A blob never equals text, hence the cast. The column's NOCASE collation folds ASCII
            // letters only: "vpn" also deletes "VPN".
            tx.exec("DELETE FROM fw_rules WHERE name=CAST(? AS TEXT)", {std::string(name)});
        });
        return S_OK_CODE;
    } catch (const std::exception&) {
        return E_UNEXPECTED_CODE;
    }
}

int32_t FirewallRules::list(std::vector<FirewallRule>& out)
{
    out.clear();
    try {
        HostState::of(FirewallStore::kTables).read([&](HostState::Tx& tx) {
            for (const auto& row : tx.query("SELECT CAST(name AS TEXT), CAST(description AS TEXT), direction, action,"
                                            " enabled FROM fw_rules ORDER BY rowid")) {
                FirewallRule rule;
                rule.name = row[0].value_or("");
                rule.description = row[1].value_or("");
                // Integer columns arrive as decimal text. A NULL direction, action or enabled
                // reads as 1, matching the defaults of FirewallRule.
                rule.direction = std::stoi(row[2].value_or("1"));
                rule.action = std::stoi(row[3].value_or("1"));
                rule.enabled = row[4].value_or("1") == "1";
                out.push_back(rule);
            }
        });
        return S_OK_CODE;
    } catch (const std::exception&) {
        return E_UNEXPECTED_CODE;
    }
}

} // namespace kyv::platform

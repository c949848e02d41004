/*
 * Holds the tables of the simulated firewall and the faults set for its operations. setFault
 * appends a row, faultFor looks one up and clearFaults empties the table, so a fault stays in
 * force across calls and processes until cleared.
 */
#include "platform/filtering/FirewallStore.h"

#include <string>

namespace kyv::platform {

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS fw_rules(
    name TEXT COLLATE NOCASE,
    description TEXT,
    direction INTEGER,
    action INTEGER,
    enabled INTEGER);
CREATE TABLE IF NOT EXISTS fw_faults(
    operation INTEGER,
    code INTEGER);
)";

} // namespace

const HostState::Tables FirewallStore::kTables{"firewall", kSchema};

int32_t FirewallStore::faultFor(FirewallOperation operation)
{
    int32_t code = 0;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        // The lowest rowid wins, so of two faults set for one operation the earlier is reported.
        auto rows = tx.query("SELECT code FROM fw_faults WHERE operation=CAST(? AS INTEGER) ORDER BY rowid LIMIT 1",
                             {std::to_string(static_cast<int>(operation))});
        // The code is parsed as 64 bits and then narrowed, so both -2147418113 and 2147549183
        // yield the HRESULT 0x8000ffff.
        if (!rows.empty())
            code = static_cast<int32_t>(std::stoll(rows[0][0].value_or("0")));
    });
    return code;
}

void FirewallStore::setFault(FirewallOperation operation, int32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO fw_faults(operation, code) VALUES(CAST(? AS INTEGER), CAST(? AS INTEGER))",
                {std::to_string(static_cast<int>(operation)), std::to_string(code)});
    });
}

void FirewallStore::clearFaults()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM fw_faults"); });
}

} // namespace kyv::platform

#include "platform/net/ArpTable.h"

#include "platform/net/NetState.h"

namespace kyv::platform {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS net_arp(
    if_index INTEGER NOT NULL, address TEXT NOT NULL, mac TEXT NOT NULL, entry_type INTEGER NOT NULL,
    PRIMARY KEY(if_index, address));
)";

const HostState::Tables kArpTables{"net_arp", kSchema};

// The cache's writes raise the network's change counter, so both sets of
// tables must exist.
HostState& arpState()
{
    HostState::of(NetState::kTables);
    return HostState::of(kArpTables);
}

} // namespace

std::vector<ArpTable::Row> ArpTable::rows()
{
    std::vector<Row> out;
    arpState().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT if_index, address, mac, entry_type FROM net_arp ORDER BY rowid")) {
            Row entry;
            entry.ifIndex = static_cast<uint32_t>(std::stoul(row[0].value_or("0")));
            entry.address = row[1].value_or("");
            entry.mac = row[2].value_or("");
            entry.type = static_cast<uint32_t>(std::stoul(row[3].value_or("4")));
            out.push_back(entry);
        }
    });
    return out;
}

void ArpTable::set(const Row& row)
{
    arpState().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO net_arp(if_index, address, mac, entry_type) "
                "VALUES(CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS INTEGER))",
                {std::to_string(row.ifIndex), row.address, row.mac, std::to_string(row.type)});
        NetState::bumpChanges(tx);
    });
}

bool ArpTable::remove(uint32_t ifIndex, const std::string& address)
{
    bool removed = false;
    arpState().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM net_arp WHERE if_index = CAST(? AS INTEGER) AND address = CAST(? AS TEXT)",
                {std::to_string(ifIndex), address});
        removed = tx.changes() > 0;
        if (removed)
            NetState::bumpChanges(tx);
    });
    return removed;
}

} // namespace kyv::platform

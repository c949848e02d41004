/*
 * Keeps two independent tables in the host's shared state: the ARP cache per interface, and the
 * neighbours that would answer an ARP request. Reads run under read and writes in a transaction.
 * Changes to the cache also raise the network's change counter within the same transaction, while
 * changes to the neighbours leave it alone.
 */
#include "platform/net/ArpTable.h"

#include "platform/net/NetState.h"

namespace kyv::platform {

namespace {

// The cache key is interface plus address, so one address may appear on several interfaces; a
// neighbour is keyed by address alone.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS net_arp(
    if_index INTEGER NOT NULL, address TEXT NOT NULL, mac TEXT NOT NULL, entry_type INTEGER NOT NULL,
    PRIMARY KEY(if_index, address));
CREATE TABLE IF NOT EXISTS net_arp_neighbours(address TEXT PRIMARY KEY, mac TEXT NOT NULL);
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

// Rows come in insertion order. Replacing a row gives it a new rowid, so it moves to the end.
std::vector<ArpTable::Row> ArpTable::rows()
{
    std::vector<Row> out;
    arpState().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT if_index, address, mac, entry_type FROM net_arp ORDER BY rowid")) {
            Row entry;
            // Numbers travel as text; a null column falls back to 0 here and to type 4 (static)
            // below.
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
        // Raised even if the new row equals the old one.
        NetState::bumpChanges(tx);
    });
}

bool ArpTable::remove(uint32_t ifIndex, const std::string& address)
{
    bool removed = false;
    arpState().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM net_arp WHERE if_index = CAST(? AS INTEGER) AND address = CAST(? AS TEXT)",
                {std::to_string(ifIndex), address});
        // The count must be read before bumpChanges runs further statements. A delete that matched
        // nothing leaves the counter untouched.
        removed = tx.changes() > 0;
        if (removed)
            NetState::bumpChanges(tx);
    });
    return removed;
}

// An unknown address and a null column both come back as the empty string.
std::string ArpTable::neighbour(const std::string& address)
{
    std::string mac;
    arpState().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT mac FROM net_arp_neighbours WHERE address = CAST(? AS TEXT)", {address});
        if (!rows.empty())
            mac = rows[0][0].value_or("");
    });
    return mac;
}

bool ArpTable::setNeighbour(const std::string& address, const std::string& mac)
{
    // Stays true for a non-empty mac, even when it equals the stored one; only a removal can turn
    // it false.
    bool changed = true;
    arpState().transaction([&](HostState::Tx& tx) {
        if (mac.empty()) {
            tx.exec("DELETE FROM net_arp_neighbours WHERE address = CAST(? AS TEXT)", {address});
            changed = tx.changes() > 0;
        } else {
            tx.exec("INSERT OR REPLACE INTO net_arp_neighbours(address, mac) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))",
                    {address, mac});
        }
    });
    return changed;
}

// Pairs are address first, then MAC, in insertion order.
std::vector<std::pair<std::string, std::string>> ArpTable::neighbours()
{
    std::vector<std::pair<std::string, std::string>> out;
    arpState().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT address, mac FROM net_arp_neighbours ORDER BY rowid"))
            out.emplace_back(row[0].value_or(""), row[1].value_or(""));
    });
    return out;
}

} // namespace kyv::platform

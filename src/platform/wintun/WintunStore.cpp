/*
 * Keeps the adapters and the armed faults in host state tables, and keeps each adapter's network
 * interface in step with its row. Creating, removing and renaming touch both through the same
 * transaction object, so the two belong to one change. Lookups share select, which turns rows into
 * Adapter values in id order. Faults live in their own table and are consulted by create before it
 * writes.
 */
#include "platform/wintun/WintunStore.h"

#include "platform/host/HostState.h"
#include "platform/net/IpHelperTypes.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <strings.h>

namespace kyv::platform {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS wintun_adapters(
    id INTEGER PRIMARY KEY AUTOINCREMENT, pool TEXT NOT NULL, name TEXT NOT NULL, guid TEXT NOT NULL,
    if_index INTEGER NOT NULL, luid INTEGER NOT NULL, linux_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS wintun_faults(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

// fromRow reads these columns by position, so this order and its indexes must change together.
constexpr const char* kColumns = "id, pool, name, guid, if_index, luid, linux_name";

HostState& state()
{
    // The transactions below also call NetState on the same tx, so the network tables are
    // requested as well.
    HostState::of(NetState::kTables);
    return HostState::of({"wintun", kSchema});
}

// The columns are NOT NULL or the primary key, so the optionals are dereferenced without a test.
WintunStore::Adapter fromRow(const HostState::Row& row)
{
    WintunStore::Adapter out;
    out.id = std::stoll(*row[0]);
    out.pool = *row[1];
    out.name = *row[2];
    out.guid = *row[3];
    out.ifIndex = static_cast<uint32_t>(std::stoul(*row[4]));
    out.luid = std::stoull(*row[5]);
    out.linuxName = *row[6];
    return out;
}

// The where text is pasted into the SQL, so it must be fixed text from this code; values belong in
// params. An empty where selects all rows.
std::vector<WintunStore::Adapter> select(HostState::Tx& tx, const std::string& where, const std::vector<HostState::Value>& params)
{
    std::vector<WintunStore::Adapter> out;
    for (const auto& row : tx.query(std::string("SELECT ") + kColumns + " FROM wintun_adapters " + where + " ORDER BY id", params))
        out.push_back(fromRow(row));
    return out;
}

} // namespace

uint32_t WintunStore::create(Adapter& adapter)
{
    // An armed fault ends the call before anything is written, and leaves the caller's adapter as
    // it was.
    if (auto code = fault(kFaultCreate))
        return *code;
    uint32_t result = 0;
    state().transaction([&](HostState::Tx& tx) {
        for (const auto& other : select(tx, "", {})) {
            // Names are compared across all pools and without case, so "Office" clashes with
            // "office" in another pool.
            if (strcasecmp(other.name.c_str(), adapter.name.c_str()) == 0 || strcasecmp(other.guid.c_str(), adapter.guid.c_str()) == 0) {
                // The return below leaves the lambda alone; result carries the code out of create.
                result = kAlreadyExists;
                return;
            }
        }
        // Linux device names hold no blanks and at most 15 characters.
        std::string hex;
        // Takes the first eight hex digits and skips the brace: {1A2B3C4D-...} gives wtun1a2b3c4d,
        // 12 characters and so within the limit.
        for (char c : adapter.guid) {
            if (std::isxdigit(static_cast<unsigned char>(c)) && hex.size() < 8)
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        adapter.linuxName = "wtun" + hex;
        NetInterface interface;
        interface.alias = adapter.name;
        interface.description = adapter.pool + " Tunnel";
        interface.type = IF_TYPE_PROP_VIRTUAL;
        interface.guid = adapter.guid;
        interface.operStatus = IfOperStatusDown;
        interface.mtu = 1500;
        // Once a program (openvpn) made the device, the interface shows its
        // addresses and status; before, the adapter is present, only down.
        interface.shownDevice = adapter.linuxName;
        // The interface goes in first, because the adapter row needs the index and LUID that come
        // with it.
        adapter.ifIndex = NetState::insertInterface(tx, interface);
        adapter.luid = NetState::interfaceByIndex(tx, adapter.ifIndex)->luid;
        tx.exec("INSERT INTO wintun_adapters(pool, name, guid, if_index, luid, linux_name) VALUES(CAST(? AS TEXT), "
                "CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS TEXT))",
                {adapter.pool, adapter.name, adapter.guid, std::to_string(adapter.ifIndex), std::to_string(adapter.luid),
                 adapter.linuxName});
        // Must come right after the adapter's INSERT, since the interface was inserted in the same
        // transaction. The caller gets the id through its adapter argument, along with the index,
        // LUID and Linux name.
        adapter.id = tx.lastInsertRowId();
    });
    return result;
}

void WintunStore::remove(int64_t id)
{
    state().transaction([&](HostState::Tx& tx) {
        // The interface index is found through the adapter's row, so this must run before the
        // DELETE. An unknown id changes nothing.
        for (const auto& adapter : select(tx, "WHERE id = CAST(? AS INTEGER)", {std::to_string(id)}))
            NetState::deleteInterface(tx, adapter.ifIndex);
        tx.exec("DELETE FROM wintun_adapters WHERE id = CAST(? AS INTEGER)", {std::to_string(id)});
    });
}

bool WintunStore::rename(int64_t id, const std::string& name)
{
    bool done = false;
    state().transaction([&](HostState::Tx& tx) {
        auto found = select(tx, "WHERE id = CAST(? AS INTEGER)", {std::to_string(id)});
        if (found.empty())
            return;
        // An adapter whose interface is gone is still renamed and reported as done; false means
        // that the id is unknown.
        if (auto interface = NetState::interfaceByIndex(tx, found[0].ifIndex)) {
            interface->alias = name;
            NetState::updateInterface(tx, *interface);
        }
        tx.exec("UPDATE wintun_adapters SET name = CAST(? AS TEXT) WHERE id = CAST(? AS INTEGER)", {name, std::to_string(id)});
        done = true;
    });
    return done;
}

std::optional<WintunStore::Adapter> WintunStore::find(int64_t id)
{
    std::optional<Adapter> out;
    state().read([&](HostState::Tx& tx) {
        auto found = select(tx, "WHERE id = CAST(? AS INTEGER)", {std::to_string(id)});
        if (!found.empty())
            out = found[0];
    });
    return out;
}

std::optional<WintunStore::Adapter> WintunStore::findByName(const std::string& pool, const std::string& name)
{
    // Both parts are compared without case; if several adapters match, the one with the lowest id
    // is returned.
    for (const auto& adapter : all()) {
        if (strcasecmp(adapter.pool.c_str(), pool.c_str()) == 0 && strcasecmp(adapter.name.c_str(), name.c_str()) == 0)
            return adapter;
    }
    return std::nullopt;
}

std::vector<WintunStore::Adapter> WintunStore::all()
{
    std::vector<Adapter> out;
    state().read([&](HostState::Tx& tx) { out = select(tx, "", {}); });
    return out;
}

// An empty result means that the fault is not armed.
std::optional<uint32_t> WintunStore::fault(const std::string& name)
{
    std::optional<uint32_t> out;
    state().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT value FROM wintun_faults WHERE name = CAST(? AS TEXT)", {name});
        if (!rows.empty())
            out = static_cast<uint32_t>(std::stoul(*rows[0][0]));
    });
    return out;
}

void WintunStore::setFault(const std::string& name, uint32_t value)
{
    state().transaction([&](HostState::Tx& tx) {
        // Arming a fault again replaces its code. create just reads the row, so the fault stays in
        // force until clearFaults.
        tx.exec("INSERT OR REPLACE INTO wintun_faults(name, value) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER))",
                {name, std::to_string(value)});
    });
}

void WintunStore::clearFaults()
{
    state().transaction([&](HostState::Tx& tx) { tx.exec("DELETE FROM wintun_faults", {}); });
}

} // namespace kyv::platform

/*
 * Keeps the simulated host's interfaces, addresses, routes, settings and test faults in database
 * tables, and mixes in live data from Linux when an interface is tied to a real device. Callers
 * pass in the transaction for most operations, so several of them can commit together. Interface,
 * route and setting writes raise the "changes" counter in that same transaction. A second counter,
 * with a marker file touched after the commit, follows only the IPv4 addresses that interfaces
 * present. Updating a backed interface also changes its Linux device, whereas inserting or
 * deleting one touches the tables alone.
 */
#include "platform/net/NetState.h"

#include "platform/host/ChangeMarker.h"
#include "platform/host/SimRoot.h"
#include "platform/net/LinuxLink.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kyv::platform {
namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so editing a column here does not
// by itself alter an existing database.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS net_interfaces(
    if_index INTEGER PRIMARY KEY, luid INTEGER NOT NULL, guid TEXT NOT NULL, alias TEXT NOT NULL,
    description TEXT NOT NULL, if_type INTEGER NOT NULL, oper_status INTEGER NOT NULL, mac TEXT NOT NULL,
    mtu INTEGER NOT NULL, ipv4_metric INTEGER NOT NULL, ipv6_metric INTEGER NOT NULL,
    ipv4_enabled INTEGER NOT NULL, ipv6_enabled INTEGER NOT NULL, dns_suffix TEXT NOT NULL,
    register_dns INTEGER NOT NULL, hidden INTEGER NOT NULL, linux_name TEXT NOT NULL,
    shown_device TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS net_addresses(
    id INTEGER PRIMARY KEY AUTOINCREMENT, if_index INTEGER NOT NULL, kind TEXT NOT NULL,
    address TEXT NOT NULL, prefix_length INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS net_routes(
    id INTEGER PRIMARY KEY AUTOINCREMENT, destination TEXT NOT NULL, prefix_length INTEGER NOT NULL,
    next_hop TEXT NOT NULL, if_index INTEGER NOT NULL, route_type INTEGER NOT NULL, protocol INTEGER NOT NULL,
    metric INTEGER NOT NULL, age INTEGER NOT NULL, policy INTEGER NOT NULL, next_hop_as INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS net_counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS net_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS net_faults(name TEXT PRIMARY KEY, remaining INTEGER NOT NULL);
)";

// This order is a contract: fromRow reads columns 0 to 17 by position, interfaceValues lists its
// values the same way, and the INSERT placeholders and the UPDATE's SET list follow it. A new
// column has to go into each of them at the same place.
const char* kInterfaceColumns =
    "if_index, luid, guid, alias, description, if_type, oper_status, mac, mtu, ipv4_metric, ipv6_metric, "
    "ipv4_enabled, ipv6_enabled, dns_suffix, register_dns, hidden, linux_name, shown_device";

// Parameters reach SQLite as blobs; "?i" and "?t" read them as the column's
// integer or text so that they compare and sort with it.
std::string sql(std::string_view pattern)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '?' && i + 1 < pattern.size() && (pattern[i + 1] == 'i' || pattern[i + 1] == 't')) {
            out += pattern[i + 1] == 'i' ? "CAST(? AS INTEGER)" : "CAST(? AS TEXT)";
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// NULL reads as 0. Text that does not start with a number makes stoull throw.
uint64_t number(const HostState::Value& value)
{
    return value ? std::stoull(*value) : 0;
}

std::string text(uint64_t value)
{
    return std::to_string(value);
}

std::string lower(std::string value)
{
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

// A counter that was never written reads as 0, which insertInterface uses to recognise a store
// without earlier inserts.
uint64_t counter(HostState::Tx& tx, const std::string& name)
{
    auto rows = tx.query(sql("SELECT value FROM net_counters WHERE name = ?t"), {name});
    return rows.empty() ? 0 : number(rows[0][0]);
}

void setCounter(HostState::Tx& tx, const std::string& name, uint64_t value)
{
    tx.exec(sql("INSERT OR REPLACE INTO net_counters(name, value) VALUES(?t, ?i)"), {name, text(value)});
}

std::string newGuid()
{
    std::random_device random;
    char out[40];
    // Sets the bits of a random (version 4) GUID. The third group always starts with 4, so 0x0ABC
    // becomes 4ABC, and the fourth lies between 8000 and BFFF. The text is 38 characters long with
    // its braces and fits in out with the terminator.
    std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%04X-%04X%08X}", random(), random() & 0xffff,
                  (random() & 0x0fff) | 0x4000, (random() & 0x3fff) | 0x8000, random() & 0xffff, random());
    return out;
}

std::vector<NetAddress> addresses(HostState::Tx& tx, uint32_t index, const char* kind)
{
    std::vector<NetAddress> out;
    for (const auto& row : tx.query(sql("SELECT address, prefix_length FROM net_addresses WHERE if_index = ?i AND kind = ?t ORDER BY id"),
                                    {text(index), kind}))
        out.push_back(NetAddress{*row[0], static_cast<uint32_t>(number(row[1]))});
    return out;
}

// Replaces the interface's three lists as a whole, so an empty list removes the stored entries of
// its kind. Rows are inserted in list order, and addresses() reads them back by id, which
// preserves the order of gateways and DNS servers.
void writeAddresses(HostState::Tx& tx, const NetInterface& interface)
{
    tx.exec(sql("DELETE FROM net_addresses WHERE if_index = ?i"), {text(interface.index)});
    auto put = [&](const std::vector<NetAddress>& list, const char* kind) {
        for (const auto& address : list)
            tx.exec(sql("INSERT INTO net_addresses(if_index, kind, address, prefix_length) VALUES(?i, ?t, ?t, ?i)"),
                    {text(interface.index), kind, address.address, text(address.prefixLength)});
    };
    put(interface.unicast, "unicast");
    put(interface.gateways, "gateway");
    put(interface.dnsServers, "dns");
}

// Builds the interface from its row and address lists, then lays live Linux data over it. The
// result therefore depends on the calling thread's network namespace and can differ between two
// reads of the same row. A linuxName takes precedence over a shownDevice.
NetInterface fromRow(HostState::Tx& tx, const HostState::Row& row)
{
    NetInterface out;
    out.index = static_cast<uint32_t>(number(row[0]));
    out.luid = number(row[1]);
    out.guid = *row[2];
    out.alias = *row[3];
    out.description = *row[4];
    out.type = static_cast<uint32_t>(number(row[5]));
    out.operStatus = static_cast<uint32_t>(number(row[6]));
    out.mac = *row[7];
    out.mtu = static_cast<uint32_t>(number(row[8]));
    out.ipv4Metric = static_cast<uint32_t>(number(row[9]));
    out.ipv6Metric = static_cast<uint32_t>(number(row[10]));
    out.ipv4Enabled = number(row[11]) != 0;
    out.ipv6Enabled = number(row[12]) != 0;
    out.dnsSuffix = *row[13];
    out.registerInDns = number(row[14]) != 0;
    out.hidden = number(row[15]) != 0;
    out.linuxName = *row[16];
    out.shownDevice = *row[17];
    out.unicast = addresses(tx, out.index, "unicast");
    out.gateways = addresses(tx, out.index, "gateway");
    out.dnsServers = addresses(tx, out.index, "dns");
    if (!out.linuxName.empty()) {
        // The Linux side decides what a backed interface holds; one that is
        // missing from this namespace is not present.
        if (auto live = LinuxLink::read(out.linuxName)) {
            out.operStatus = live->operStatus;
            out.mtu = live->mtu;
            out.unicast = live->addresses;
            if (out.mac.empty())
                out.mac = live->mac;
        } else {
            out.operStatus = 6;
            out.unicast.clear();
        }
    } else if (!out.shownDevice.empty()) {
        // A shown device supplies only status and addresses; MTU and MAC stay as stored. If it is
        // missing, the interface reads as down (2) and keeps its stored addresses.
        if (auto live = LinuxLink::read(out.shownDevice)) {
            out.operStatus = live->operStatus;
            out.unicast = live->addresses;
        } else {
            out.operStatus = 2;
        }
    }
    return out;
}

// The index must stay first, because updateInterface removes that element and appends the index
// for its WHERE clause. Booleans are written as "1" or "0".
std::vector<HostState::Value> interfaceValues(const NetInterface& i)
{
    return {text(i.index), text(i.luid), i.guid, i.alias,
            i.description, text(i.type), text(i.operStatus), i.mac,
            text(i.mtu), text(i.ipv4Metric), text(i.ipv6Metric), text(i.ipv4Enabled),
            text(i.ipv6Enabled), i.dnsSuffix, text(i.registerInDns), text(i.hidden),
            i.linuxName, i.shownDevice};
}

} // namespace

const HostState::Tables NetState::kTables{"net", kSchema};

std::vector<NetInterface> NetState::interfaces(HostState::Tx& tx)
{
    std::vector<NetInterface> out;
    for (const auto& row : tx.query(std::string("SELECT ") + kInterfaceColumns + " FROM net_interfaces ORDER BY if_index"))
        out.push_back(fromRow(tx, row));
    return out;
}

std::optional<NetInterface> NetState::interfaceByIndex(HostState::Tx& tx, uint32_t index)
{
    auto rows = tx.query(std::string("SELECT ") + kInterfaceColumns + " FROM net_interfaces WHERE if_index = CAST(? AS INTEGER)",
                         {text(index)});
    if (rows.empty())
        return std::nullopt;
    return fromRow(tx, rows[0]);
}

// The alias matches without regard to case, the index only as plain decimal text, so "05" does not
// find index 5. The lowest index wins if several rows match. Only the match goes through fromRow,
// which spares the Linux reads for the others.
std::optional<NetInterface> NetState::findInterface(HostState::Tx& tx, const std::string& nameOrIndex)
{
    for (const auto& row : tx.query(std::string("SELECT ") + kInterfaceColumns + " FROM net_interfaces ORDER BY if_index")) {
        if (lower(*row[3]) == lower(nameOrIndex) || *row[0] == nameOrIndex)
            return fromRow(tx, row);
    }
    return std::nullopt;
}

namespace {

// The IPv4 addresses an interface shows the system: none while it is not
// present, not up or without IPv4.
std::vector<std::pair<std::string, uint32_t>> presentedIpv4(const NetInterface& interface)
{
    std::vector<std::pair<std::string, uint32_t>> out;
    if (interface.hidden || interface.operStatus != 1 || !interface.ipv4Enabled)
        return out;
    for (const auto& address : interface.unicast)
        if (!address.isIpv6())
            out.emplace_back(address.address, address.prefixLength);
    return out;
}

void bumpAddressChanges(HostState::Tx& tx)
{
    setCounter(tx, "address_changes", counter(tx, "address_changes") + 1);
    // The marker is touched after the commit so that whoever reacts to it finds the new counter.
    // Its path is worked out now and captured by value, because the callback outlives this call.
    tx.afterCommit([marker = NetState::addressChangeMarker()] { ChangeMarker::touch(marker); });
}

} // namespace

// Stores a new interface and returns its index, filling in an index or LUID of 0 and an empty
// GUID. It throws invalid_argument when the index was used before or the alias is taken, ignoring
// case.
uint32_t NetState::insertInterface(HostState::Tx& tx, NetInterface interface)
{
    // Automatic indexes start at 2 and are not handed out again after a delete. Inserting index 10
    // into an empty store sets next_index to 11, so the next automatic index is 11 and an explicit
    // 5 is refused. The first insert is exempt from that check, which lets it take index 1.
    uint64_t next = std::max<uint64_t>(counter(tx, "next_index"), 2);
    if (interface.index == 0)
        interface.index = static_cast<uint32_t>(next);
    else if (interface.index < next && counter(tx, "next_index") != 0)
        throw std::invalid_argument("interface index " + text(interface.index) + " was used before");
    if (!tx.query(sql("SELECT 1 FROM net_interfaces WHERE if_index = ?i OR lower(alias) = ?t"),
                  {text(interface.index), lower(interface.alias)})
             .empty())
        throw std::invalid_argument("an interface named \"" + interface.alias + "\" or with index " +
                                    text(interface.index) + " exists");
    setCounter(tx, "next_index", std::max<uint64_t>(next, interface.index + 1ull));
    // Follows the NET_LUID layout, with the type in the top 16 bits and the index from bit 24 up.
    // Type 6 with index 12 gives 0x000600000C000000. The index has 24 bits of room before it would
    // reach the type.
    if (interface.luid == 0)
        interface.luid = (static_cast<uint64_t>(interface.type & 0xffff) << 48) | (static_cast<uint64_t>(interface.index) << 24);
    if (interface.guid.empty())
        interface.guid = newGuid();
    const std::string placeholders = sql("?i, ?i, ?t, ?t, ?t, ?i, ?i, ?t, ?i, ?i, ?i, ?i, ?i, ?t, ?i, ?i, ?t, ?t");
    tx.exec(std::string("INSERT INTO net_interfaces(") + kInterfaceColumns + ") VALUES(" + placeholders + ")",
            interfaceValues(interface));
    writeAddresses(tx, interface);
    bumpChanges(tx);
    if (!presentedIpv4(interface).empty())
        bumpAddressChanges(tx);
    return interface.index;
}

// Applies what a write changes of a Linux-backed interface to its Linux side.
void applyToLinux(const NetInterface& interface)
{
    auto live = LinuxLink::read(interface.linuxName);
    if (!live)
        return;
    auto check = [&](int error, const std::string& what) {
        if (error != 0)
            throw std::runtime_error(what + " on " + interface.linuxName + " failed: " + std::strerror(error));
    };
    if (interface.mtu != live->mtu)
        check(LinuxLink::setMtu(interface.linuxName, interface.mtu), "setting the MTU");
    // Addresses are compared as text, and the live ones were written by inet_ntop. An IPv6 address
    // must use that same short lowercase form, or it counts as a different one.
    auto holds = [](const std::vector<NetAddress>& list, const NetAddress& address) {
        return std::any_of(list.begin(), list.end(), [&](const NetAddress& a) {
            return a.address == address.address && a.prefixLength == address.prefixLength;
        });
    };
    for (const auto& address : interface.unicast)
        if (!holds(live->addresses, address))
            check(LinuxLink::addAddress(interface.linuxName, address), "adding " + address.address);
    // Link-local addresses are left in place even when the list lacks them, since the kernel
    // assigns them by itself.
    for (const auto& address : live->addresses)
        if (!holds(interface.unicast, address) && !address.address.starts_with("fe80:"))
            check(LinuxLink::deleteAddress(interface.linuxName, address), "removing " + address.address);
}

void NetState::updateInterface(HostState::Tx& tx, const NetInterface& interface)
{
    // Has to be read before applyToLinux. interfaceByIndex reports the live addresses of a backed
    // interface, so a later read would already show the new ones and the address change would go
    // unnoticed.
    const auto before = interfaceByIndex(tx, interface.index);
    if (!interface.linuxName.empty())
        applyToLinux(interface);
    if (!tx.query(sql("SELECT 1 FROM net_interfaces WHERE lower(alias) = ?t AND if_index != ?i"),
                  {lower(interface.alias), text(interface.index)})
             .empty())
        throw std::invalid_argument("an interface named \"" + interface.alias + "\" exists");
    std::vector<HostState::Value> values = interfaceValues(interface);
    // The UPDATE binds the index last, in its WHERE clause, so it moves from the front of the
    // values to the end.
    values.erase(values.begin());
    values.push_back(text(interface.index));
    // What a shown device holds is only shown, never stored.
    NetInterface stored = interface;
    // The caller's unicast list then came from the device, so the stored one is kept instead. It
    // must be fetched here, before writeAddresses deletes those rows.
    if (!interface.shownDevice.empty() && LinuxLink::read(interface.shownDevice))
        stored.unicast = addresses(tx, interface.index, "unicast");
    tx.exec(sql("UPDATE net_interfaces SET luid = ?i, guid = ?t, alias = ?t, description = ?t, if_type = ?i, "
                "oper_status = ?i, mac = ?t, mtu = ?i, ipv4_metric = ?i, ipv6_metric = ?i, ipv4_enabled = ?i, "
                "ipv6_enabled = ?i, dns_suffix = ?t, register_dns = ?i, hidden = ?i, linux_name = ?t, "
                "shown_device = ?t WHERE if_index = ?i"),
            values);
    writeAddresses(tx, stored);
    bumpChanges(tx);
    // Renaming an interface or switching its IPv6 binding raises only the general counter. Turning
    // IPv4 off or leaving status 1 counts here as well if the interface had IPv4 addresses to
    // show.
    if (!before || presentedIpv4(*before) != presentedIpv4(interface))
        bumpAddressChanges(tx);
}

// Returns false and counts nothing when no row has that index. next_index is left alone, so the
// index does not come back for another interface.
bool NetState::deleteInterface(HostState::Tx& tx, uint32_t index)
{
    // Must come before the DELETE, because the addresses that vanish are needed below to decide
    // whether this is an address change.
    const auto before = interfaceByIndex(tx, index);
    tx.exec(sql("DELETE FROM net_interfaces WHERE if_index = ?i"), {text(index)});
    // Asks about the interface DELETE just above, so no other statement may come between them.
    if (tx.changes() == 0)
        return false;
    if (before && !presentedIpv4(*before).empty())
        bumpAddressChanges(tx);
    tx.exec(sql("DELETE FROM net_addresses WHERE if_index = ?i"), {text(index)});
    // Windows drops an interface's routes with it.
    tx.exec(sql("DELETE FROM net_routes WHERE if_index = ?i"), {text(index)});
    bumpChanges(tx);
    return true;
}

// Routes come in the order of insertion, not by metric or prefix length; choosing among them is
// left to the caller.
std::vector<NetRoute> NetState::routes(HostState::Tx& tx)
{
    std::vector<NetRoute> out;
    for (const auto& row : tx.query("SELECT id, destination, prefix_length, next_hop, if_index, route_type, protocol, "
                                    "metric, age, policy, next_hop_as FROM net_routes ORDER BY id")) {
        NetRoute route;
        route.id = static_cast<int64_t>(number(row[0]));
        route.destination = *row[1];
        route.prefixLength = static_cast<uint32_t>(number(row[2]));
        route.nextHop = *row[3];
        route.ifIndex = static_cast<uint32_t>(number(row[4]));
        route.type = static_cast<uint32_t>(number(row[5]));
        route.protocol = static_cast<uint32_t>(number(row[6]));
        route.metric = static_cast<uint32_t>(number(row[7]));
        route.age = static_cast<uint32_t>(number(row[8]));
        route.policy = static_cast<uint32_t>(number(row[9]));
        route.nextHopAs = static_cast<uint32_t>(number(row[10]));
        out.push_back(route);
    }
    return out;
}

int64_t NetState::insertRoute(HostState::Tx& tx, const NetRoute& r)
{
    // r.id is not stored, since the table numbers its rows itself.
    tx.exec(sql("INSERT INTO net_routes(destination, prefix_length, next_hop, if_index, route_type, protocol, metric, "
                "age, policy, next_hop_as) VALUES(?t, ?i, ?t, ?i, ?i, ?i, ?i, ?i, ?i, ?i)"),
            {r.destination, text(r.prefixLength), r.nextHop, text(r.ifIndex), text(r.type), text(r.protocol),
             text(r.metric), text(r.age), text(r.policy), text(r.nextHopAs)});
    bumpChanges(tx);
    return tx.lastInsertRowId();
}

void NetState::deleteRoute(HostState::Tx& tx, int64_t id)
{
    tx.exec(sql("DELETE FROM net_routes WHERE id = ?i"), {std::to_string(id)});
    bumpChanges(tx);
}

// Meant for comparison with an earlier value: a different number means that an interface, route or
// setting was written in between. It is 0 until the first such write.
uint64_t NetState::changeCounter()
{
    uint64_t value = 0;
    HostState::of(kTables).read([&](HostState::Tx& tx) { value = counter(tx, "changes"); });
    return value;
}

std::filesystem::path NetState::addressChangeMarker()
{
    return SimRoot::hostDir() / "address-changes";
}

uint64_t NetState::addressChangeCounter()
{
    uint64_t value = 0;
    HostState::of(kTables).read([&](HostState::Tx& tx) { value = counter(tx, "address_changes"); });
    return value;
}

// Runs in the writer's transaction, so the counter and the data it stands for commit or roll back
// together.
void NetState::bumpChanges(HostState::Tx& tx)
{
    setCounter(tx, "changes", counter(tx, "changes") + 1);
}

// A setting that was never stored reads as an empty string, so callers choose the default
// themselves.
std::string NetState::setting(HostState::Tx& tx, const std::string& name)
{
    auto rows = tx.query(sql("SELECT value FROM net_settings WHERE name = ?t"), {name});
    return rows.empty() ? std::string() : *rows[0][0];
}

void NetState::setSetting(HostState::Tx& tx, const std::string& name, const std::string& value)
{
    tx.exec(sql("INSERT OR REPLACE INTO net_settings(name, value) VALUES(?t, ?t)"), {name, value});
    bumpChanges(tx);
}

bool NetState::smbMultichannel()
{
    bool enabled = true;
    // Multichannel is on by default: only a stored "0" turns it off, and a missing setting leaves
    // it on.
    HostState::of(kTables).read([&](HostState::Tx& tx) { enabled = setting(tx, "smb.multichannel") != "0"; });
    return enabled;
}

void NetState::setSmbMultichannel(bool enable)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) { setSetting(tx, "smb.multichannel", enable ? "1" : "0"); });
}

bool NetState::smbServerMultichannel()
{
    bool enabled = true;
    HostState::of(kTables).read([&](HostState::Tx& tx) { enabled = setting(tx, "smb.server.multichannel") != "0"; });
    return enabled;
}

void NetState::setSmbServerMultichannel(bool enable)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) { setSetting(tx, "smb.server.multichannel", enable ? "1" : "0"); });
}

// Arms a named fault for the next count calls of takeFault, replacing what was left of an earlier
// one. A count of 0 disarms it. Faults do not raise the change counter.
void NetState::setFault(const std::string& name, uint32_t count)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        if (count == 0)
            tx.exec(sql("DELETE FROM net_faults WHERE name = ?t"), {name});
        else
            tx.exec(sql("INSERT OR REPLACE INTO net_faults(name, remaining) VALUES(?t, ?i)"), {name, text(count)});
    });
}

// Uses up one occurrence and tells whether there was one. After setFault with 2, the first call
// leaves 1, the second deletes the row, both return true, and the third returns false. It works in
// the caller's transaction, so a rollback gives the occurrence back.
bool NetState::takeFault(HostState::Tx& tx, const std::string& name)
{
    auto rows = tx.query(sql("SELECT remaining FROM net_faults WHERE name = ?t"), {name});
    if (rows.empty())
        return false;
    uint64_t remaining = number(rows[0][0]);
    if (remaining <= 1)
        tx.exec(sql("DELETE FROM net_faults WHERE name = ?t"), {name});
    else
        tx.exec(sql("UPDATE net_faults SET remaining = ?i WHERE name = ?t"), {text(remaining - 1), name});
    return true;
}

} // namespace kyv::platform

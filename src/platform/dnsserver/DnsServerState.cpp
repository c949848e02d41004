/*
 * Keeps the DNS role in five HostState tables and lets callers read copies of it or change it.
 * Changes that can be refused go through change(), which runs the checks and the write in one
 * transaction and hands back an Outcome. The checks go from the outside in, zone first, then
 * scope, then the row itself, so the first missing parent decides the answer. A zone must
 * therefore be added before its scopes, and a named scope before the records and policies that use
 * it. The schema declares no foreign keys, so these checks are what ties the tables together.
 */
#include "platform/dnsserver/DnsServerState.h"

#include <functional>

namespace kyv::platform {
namespace {

// NOCASE makes a plain = ignore ASCII case, also in the primary keys, so Example.com and
// example.com are one zone. A policy's criteria, zone scope and action lack it and keep exact
// case. IF NOT EXISTS leaves a table that is already there as it is, so an edited column does not
// reach an existing store.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS dns_zones(
    name TEXT PRIMARY KEY COLLATE NOCASE, type TEXT NOT NULL, auto_created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dns_zone_scopes(
    zone TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE, PRIMARY KEY(zone, name));
CREATE TABLE IF NOT EXISTS dns_records(
    id INTEGER PRIMARY KEY AUTOINCREMENT, zone TEXT NOT NULL COLLATE NOCASE, scope TEXT NOT NULL COLLATE NOCASE,
    owner TEXT NOT NULL COLLATE NOCASE, type TEXT NOT NULL COLLATE NOCASE, data TEXT NOT NULL COLLATE NOCASE,
    ttl INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dns_policies(
    name TEXT NOT NULL COLLATE NOCASE, zone TEXT NOT NULL COLLATE NOCASE, server_interface_ip TEXT NOT NULL,
    fqdn TEXT NOT NULL, zone_scope TEXT NOT NULL, action TEXT NOT NULL, PRIMARY KEY(zone, name));
CREATE TABLE IF NOT EXISTS dns_counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

using Outcome = DnsServerState::Outcome;

// Parameters reach SQLite as blobs, which never equal a text column.
constexpr const char* kText = "CAST(? AS TEXT)";

// t("zone") gives "zone = CAST(? AS TEXT)". The column stands on the left so that its own
// collation rules the comparison. Each call adds one placeholder, so the parameters must be listed
// in the order of the calls. The column name goes into the SQL unquoted: pass fixed names, not
// input.
std::string t(const std::string& column)
{
    return column + " = " + kText;
}

bool zoneExists(HostState::Tx& tx, const std::string& zone)
{
    return !tx.query("SELECT 1 FROM dns_zones WHERE " + t("name"), {zone}).empty();
}

// The default scope has no row in dns_zone_scopes, so an empty name counts as existing without a
// query. The zone itself is not looked at, which is why callers run zoneExists first.
bool scopeExists(HostState::Tx& tx, const std::string& zone, const std::string& scope)
{
    return scope.empty() ||
        !tx.query("SELECT 1 FROM dns_zone_scopes WHERE " + t("zone") + " AND " + t("name"), {zone, scope}).empty();
}

// "east,1" gives "east". Without a comma find returns npos and the whole text is the scope; an
// empty text stays empty and means the default scope.
std::string scopeOf(const std::string& zoneScope)
{
    return zoneScope.substr(0, zoneScope.find(','));
}

// A refusal leaves the transaction in the same way as Done does and asks for no rollback, so fn
// must finish its checks before its first write.
Outcome change(const std::function<Outcome(HostState::Tx&)>& fn)
{
    Outcome outcome = Outcome::Done;
    HostState::of(DnsServerState::kTables).transaction([&](HostState::Tx& tx) { outcome = fn(tx); });
    return outcome;
}

// One upsert covers both cases: the first call inserts 1, the third leaves 3. No row has to be
// prepared beforehand.
void count(const char* name)
{
    HostState::of(DnsServerState::kTables).transaction([&](HostState::Tx& tx) {
        tx.exec(std::string("INSERT INTO dns_counters(name, value) VALUES(") + kText +
                    ", 1) ON CONFLICT(name) DO UPDATE SET value = value + 1",
                {name});
    });
}

// A counter that was never raised has no row and reads as 0.
uint64_t counter(const char* name)
{
    uint64_t value = 0;
    HostState::of(DnsServerState::kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT value FROM dns_counters WHERE " + t("name"), {name});
        if (!rows.empty() && rows[0][0])
            value = std::stoull(*rows[0][0]);
    });
    return value;
}

} // namespace

const HostState::Tables DnsServerState::kTables{"dnsserver", kSchema};

// Zones come in the order they were added, since SQLite gives a new row the highest rowid plus
// one.
std::vector<DnsServerState::Zone> DnsServerState::zones()
{
    std::vector<Zone> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT name, type, auto_created FROM dns_zones ORDER BY rowid"))
            out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or("0") != "0"});
    });
    return out;
}

// The default scope is not listed, so an unknown zone and a zone without named scopes both give an
// empty list.
std::vector<std::string> DnsServerState::zoneScopes(const std::string& zone)
{
    std::vector<std::string> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT name FROM dns_zone_scopes WHERE " + t("zone") + " ORDER BY rowid", {zone}))
            out.push_back(row[0].value_or(""));
    });
    return out;
}

// Holds the records of every zone and scope, oldest first. The result is a copy, so a caller may
// remove records while walking it.
std::vector<DnsServerState::Record> DnsServerState::records()
{
    std::vector<Record> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT zone, scope, owner, type, data, ttl FROM dns_records ORDER BY id"))
            out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""),
                           row[4].value_or(""), static_cast<uint32_t>(std::stoul(row[5].value_or("0")))});
    });
    return out;
}

std::vector<DnsServerState::Policy> DnsServerState::policies()
{
    std::vector<Policy> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT name, zone, server_interface_ip, fqdn, zone_scope, action FROM "
                                        "dns_policies ORDER BY rowid"))
            out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""),
                           row[4].value_or(""), row[5].value_or("")});
    });
    return out;
}

DnsServerState::Outcome DnsServerState::addZone(const Zone& zone)
{
    return change([&](HostState::Tx& tx) {
        if (zoneExists(tx, zone.name))
            return Outcome::Exists;
        // The flag travels as text and is cast to an integer; uncast, the column would hold a
        // blob.
        tx.exec(std::string("INSERT INTO dns_zones(name, type, auto_created) VALUES(") + kText + ", " + kText +
                    ", CAST(? AS INTEGER))",
                {zone.name, zone.type, zone.autoCreated ? "1" : "0"});
        return Outcome::Done;
    });
}

DnsServerState::Outcome DnsServerState::addZoneScope(const std::string& zone, const std::string& scope)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, zone))
            return Outcome::NoZone;
        // An empty scope name also ends here as Exists, so the default scope never gets a row.
        if (scopeExists(tx, zone, scope))
            return Outcome::Exists;
        tx.exec(std::string("INSERT INTO dns_zone_scopes(zone, name) VALUES(") + kText + ", " + kText + ")",
                {zone, scope});
        return Outcome::Done;
    });
}

DnsServerState::Outcome DnsServerState::removeZoneScope(const std::string& zone, const std::string& scope)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, zone))
            return Outcome::NoZone;
        // The empty name must stop here: scopeExists accepts it, and the second DELETE would then
        // take all records of the zone's default scope.
        if (scope.empty() || !scopeExists(tx, zone, scope))
            return Outcome::Missing;
        tx.exec("DELETE FROM dns_zone_scopes WHERE " + t("zone") + " AND " + t("name"), {zone, scope});
        // No cascade does this. Records left behind would show up again if a scope of the same
        // name were added later.
        tx.exec("DELETE FROM dns_records WHERE " + t("zone") + " AND " + t("scope"), {zone, scope});
        return Outcome::Done;
    });
}

DnsServerState::Outcome DnsServerState::addRecord(const Record& record)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, record.zone))
            return Outcome::NoZone;
        if (!scopeExists(tx, record.zone, record.scope))
            return Outcome::NoScope;
        // The TTL is not part of the key: adding the same record with another TTL gives Exists and
        // keeps the stored TTL. Data compares as text, so two spellings of one IPv6 address are
        // two records.
        const std::vector<HostState::Value> key{record.zone, record.scope, record.owner, record.type, record.data};
        if (!tx.query("SELECT 1 FROM dns_records WHERE " + t("zone") + " AND " + t("scope") + " AND " + t("owner") +
                          " AND " + t("type") + " AND " + t("data"),
                      key)
                 .empty())
            return Outcome::Exists;
        tx.exec(std::string("INSERT INTO dns_records(zone, scope, owner, type, data, ttl) VALUES(") + kText + ", " +
                    kText + ", " + kText + ", " + kText + ", " + kText + ", CAST(? AS INTEGER))",
                {record.zone, record.scope, record.owner, record.type, record.data, std::to_string(record.ttl)});
        return Outcome::Done;
    });
}

DnsServerState::Outcome DnsServerState::removeRecords(const std::string& zone, const std::string& scope,
                                                      const std::string& owner, const std::string& type)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, zone))
            return Outcome::NoZone;
        if (!scopeExists(tx, zone, scope))
            return Outcome::NoScope;
        tx.exec("DELETE FROM dns_records WHERE " + t("zone") + " AND " + t("scope") + " AND " + t("owner") + " AND " +
                    t("type"),
                {zone, scope, owner, type});
        // changes() counts the rows of the DELETE just run, so one removed record or several give
        // Done.
        return tx.changes() > 0 ? Outcome::Done : Outcome::Missing;
    });
}

DnsServerState::Outcome DnsServerState::removeRecord(const std::string& zone, const std::string& owner,
                                                     const std::string& type, const std::string& data)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, zone))
            return Outcome::NoZone;
        // The inner SELECT picks the oldest match and the DELETE takes it by id, because a plain
        // SQLite build has no LIMIT on DELETE. The literal '' holds it to the default scope, so a
        // record with the same owner and data in a named scope stays.
        tx.exec("DELETE FROM dns_records WHERE id = (SELECT id FROM dns_records WHERE scope = '' AND " + t("zone") +
                    " AND " + t("owner") + " AND " + t("type") + " AND " + t("data") + " ORDER BY id LIMIT 1)",
                {zone, owner, type, data});
        return tx.changes() > 0 ? Outcome::Done : Outcome::Missing;
    });
}

DnsServerState::Outcome DnsServerState::addPolicy(const Policy& policy)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, policy.zone))
            return Outcome::NoZone;
        // Only the name before the comma is looked up; the weight is stored unchecked with the
        // rest of the text.
        if (!scopeExists(tx, policy.zone, scopeOf(policy.zoneScope)))
            return Outcome::NoScope;
        // A policy name is unique within its zone, so two zones may each have a policy of the same
        // name.
        if (!tx.query("SELECT 1 FROM dns_policies WHERE " + t("zone") + " AND " + t("name"), {policy.zone, policy.name})
                 .empty())
            return Outcome::Exists;
        tx.exec(std::string("INSERT INTO dns_policies(name, zone, server_interface_ip, fqdn, zone_scope, action) "
                            "VALUES(") +
                    kText + ", " + kText + ", " + kText + ", " + kText + ", " + kText + ", " + kText + ")",
                {policy.name, policy.zone, policy.serverInterfaceIp, policy.fqdn, policy.zoneScope, policy.action});
        return Outcome::Done;
    });
}

DnsServerState::Outcome DnsServerState::setPolicy(const Policy& policy)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, policy.zone))
            return Outcome::NoZone;
        if (!scopeExists(tx, policy.zone, scopeOf(policy.zoneScope)))
            return Outcome::NoScope;
        // The action is left as stored and policy.action is ignored. The new values come first in
        // the parameter list and the zone and name last, as the placeholders do.
        tx.exec(std::string("UPDATE dns_policies SET server_interface_ip = ") + kText + ", fqdn = " + kText +
                    ", zone_scope = " + kText + " WHERE " + t("zone") + " AND " + t("name"),
                {policy.serverInterfaceIp, policy.fqdn, policy.zoneScope, policy.zone, policy.name});
        // SQLite counts a matched row as changed even when its values stay the same, so repeating
        // an update still gives Done.
        return tx.changes() > 0 ? Outcome::Done : Outcome::Missing;
    });
}

DnsServerState::Outcome DnsServerState::removePolicy(const std::string& zone, const std::string& name)
{
    return change([&](HostState::Tx& tx) {
        if (!zoneExists(tx, zone))
            return Outcome::NoZone;
        tx.exec("DELETE FROM dns_policies WHERE " + t("zone") + " AND " + t("name"), {zone, name});
        return tx.changes() > 0 ? Outcome::Done : Outcome::Missing;
    });
}

// The name must be the one cacheClears() reads; a differing spelling would count in a row of its
// own.
void DnsServerState::countCacheClear()
{
    count("cache_clears");
}

void DnsServerState::countListenReset()
{
    count("listen_resets");
}

uint64_t DnsServerState::cacheClears()
{
    return counter("cache_clears");
}

uint64_t DnsServerState::listenResets()
{
    return counter("listen_resets");
}

// Empties all five tables in one transaction, so no reader meets records without their zone. The
// tables stay, the counters read 0 again, and record ids go on from the last one because
// AUTOINCREMENT remembers it.
void DnsServerState::clear()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) {
        for (const char* table : {"dns_zones", "dns_zone_scopes", "dns_records", "dns_policies", "dns_counters"})
            tx.exec(std::string("DELETE FROM ") + table);
    });
}

} // namespace kyv::platform

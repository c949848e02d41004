/*
 * Defines the registry's tables and the change log that lets waiting programs learn of writes. A
 * writer calls noteChange inside its own transaction; the serial it stores becomes visible with
 * the commit, and the marker file is touched after that. A waiter keeps the value of changeCounter
 * and later looks for rows with a higher serial.
 */
#include "platform/registry/RegistryTables.h"

#include "platform/host/ChangeMarker.h"
#include "platform/host/SimRoot.h"

namespace kyv::platform {

namespace {

// Names and paths are bound as text so that NOCASE applies (a blob compares
// byte for byte); the UPDATEs convert rows an earlier state stored as blobs.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS reg_keys(
    path TEXT PRIMARY KEY COLLATE NOCASE,
    parent TEXT COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS reg_values(
    key TEXT COLLATE NOCASE,
    name TEXT COLLATE NOCASE,
    type INTEGER,
    data BLOB,
    PRIMARY KEY(key, name));
CREATE TABLE IF NOT EXISTS reg_faults(
    key TEXT COLLATE NOCASE,
    operation INTEGER,
    item TEXT COLLATE NOCASE,
    code INTEGER);
CREATE TABLE IF NOT EXISTS reg_changes(
    key TEXT COLLATE NOCASE,
    filter INTEGER,
    serial INTEGER,
    PRIMARY KEY(key, filter));
CREATE INDEX IF NOT EXISTS reg_changes_serial ON reg_changes(serial);
UPDATE OR IGNORE reg_keys SET path=CAST(path AS TEXT), parent=CAST(parent AS TEXT) WHERE typeof(path)='blob';
UPDATE OR IGNORE reg_values SET key=CAST(key AS TEXT), name=CAST(name AS TEXT), type=CAST(CAST(type AS TEXT) AS INTEGER)
    WHERE typeof(key)='blob';
)";

} // namespace

const HostState::Tables RegistryTables::kTables{"registry", kSchema};

std::string RegistryTables::changeMarker()
{
    return (SimRoot::hostDir() / "registry-changes").string();
}

uint64_t RegistryTables::changeCounter(HostState::Tx& tx)
{
    // An empty log counts as 0, so the first change gets serial 1.
    const auto rows = tx.query("SELECT coalesce(max(serial), 0) FROM reg_changes");
    return rows.empty() || !rows[0][0] ? 0 : std::stoull(*rows[0][0]);
}

void RegistryTables::noteChange(HostState::Tx& tx, const std::string& path, uint32_t filter)
{
    // One row is kept per key and filter, so the log does not grow with repeated writes. With
    // serials 4 and 7 stored, a repeat of the first change moves its row from 4 to 8.
    tx.exec("INSERT INTO reg_changes(key, filter, serial) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER),"
            " (SELECT coalesce(max(serial), 0) + 1 FROM reg_changes))"
            " ON CONFLICT(key, filter) DO UPDATE SET serial=excluded.serial",
            {path, std::to_string(filter)});
    // Touching the marker earlier could wake a waiter that still reads the old serials and goes
    // back to sleep.
    tx.afterCommit([marker = changeMarker()] { ChangeMarker::touch(marker); });
}

} // namespace kyv::platform

#include "platform/registry/RegistryTables.h"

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
UPDATE OR IGNORE reg_keys SET path=CAST(path AS TEXT), parent=CAST(parent AS TEXT) WHERE typeof(path)='blob';
UPDATE OR IGNORE reg_values SET key=CAST(key AS TEXT), name=CAST(name AS TEXT), type=CAST(CAST(type AS TEXT) AS INTEGER)
    WHERE typeof(key)='blob';
)";

} // namespace

const HostState::Tables RegistryTables::kTables{"registry", kSchema};

} // namespace kyv::platform

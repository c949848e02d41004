/*
 * Keeps sessions, filters and simulated faults in three tables of the host state. Functions that
 * take a Tx work inside the caller's transaction, so their changes stand or fall with the
 * caller's. An engine transaction is recorded as marks on the filter rows: committed=0 is an add
 * still pending for its session, and a nonzero deleting is the id of the session about to remove
 * the row. visibleFilters reads these marks, rollBack undoes them, and endSession and
 * endOrphanedSessions build on rollBack.
 */
#include "platform/filtering/FilterStore.h"

#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"

#include <cstring>
#include <sstream>

namespace kyv::platform {

namespace {

// Numbers are bound as text and cast, since the host state binds blobs.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS wfp_sessions(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dynamic INTEGER,
    pid INTEGER,
    start TEXT,
    timeout_ms INTEGER,
    in_txn INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS wfp_filters(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session INTEGER,
    committed INTEGER,
    deleting INTEGER DEFAULT 0,
    layer TEXT,
    sublayer TEXT,
    name BLOB,
    description BLOB,
    flags INTEGER,
    weight_type INTEGER,
    weight TEXT,
    action INTEGER,
    conditions TEXT);
CREATE TABLE IF NOT EXISTS wfp_faults(
    operation INTEGER,
    layer TEXT,
    code INTEGER);
)";

std::string number(int64_t value)
{
    return std::to_string(value);
}

// A null column reads as 0; text that is not a number makes stoll throw.
int64_t toInt(const HostState::Value& value)
{
    return value ? std::stoll(*value) : 0;
}

} // namespace

const HostState::Tables FilterStore::kTables{"filtering", kSchema};

uint32_t FilterStore::ownPid()
{
    return ProcessIdentity::processId();
}

std::string FilterStore::ownStart()
{
    // Kept with the id it was read for: a forked child is a new owner with a
    // start of its own. Per thread, so that no lock can be caught by a fork.
    thread_local uint32_t pid = 0;
    thread_local std::string start;
    const uint32_t current = ownPid();
    // An empty start is not kept as an answer: the next call asks for it again.
    if (current != pid || start.empty()) {
        start = ProcessLauncher::startTime(current);
        pid = current;
    }
    return start;
}

void FilterStore::endOrphanedSessions(HostState::Tx& tx)
{
    for (const auto& row : tx.query("SELECT id, pid, CAST(start AS TEXT) FROM wfp_sessions")) {
        const auto pid = static_cast<uint32_t>(toInt(row[1]));
        const std::string start = row[2].value_or("");
        // The id alone could name a later process that reused it.
        if (!ProcessLauncher::isRunning(pid, start))
            endSession(tx, toInt(row[0]));
    }
}

// Removes the session's pending adds and takes back its delete marks. If session 7 added filter 12
// and marked filter 5, row 12 is deleted, while row 5 has deleting set from 7 to 0 and is visible
// to session 7 again.
void FilterStore::rollBack(HostState::Tx& tx, int64_t session)
{
    tx.exec("DELETE FROM wfp_filters WHERE session=CAST(? AS INTEGER) AND committed=0", {number(session)});
    tx.exec("UPDATE wfp_filters SET deleting=0 WHERE deleting=CAST(? AS INTEGER)", {number(session)});
    tx.exec("UPDATE wfp_sessions SET in_txn=0 WHERE id=CAST(? AS INTEGER)", {number(session)});
}

void FilterStore::endSession(HostState::Tx& tx, int64_t session)
{
    rollBack(tx, session);
    // Has to run before the session's row is deleted, since the subquery reads the dynamic flag
    // from it. After the rollback only committed filters are left to match.
    tx.exec("DELETE FROM wfp_filters WHERE session=CAST(? AS INTEGER) AND session IN"
            " (SELECT id FROM wfp_sessions WHERE dynamic=1)",
            {number(session)});
    // Filters left by an ordinary session keep its number. AUTOINCREMENT does not hand a number
    // out twice, so no later session takes them for its own.
    tx.exec("DELETE FROM wfp_sessions WHERE id=CAST(? AS INTEGER)", {number(session)});
}

// A fault stored with an empty layer matches every call of the operation. A null layer is bound as
// "-", which equals no GUID text, so such a call meets only the faults set without a layer. When
// several match, the one set first wins.
uint32_t FilterStore::faultFor(HostState::Tx& tx, FilterOperation operation, const Guid* layer)
{
    auto rows = tx.query("SELECT code FROM wfp_faults WHERE operation=CAST(? AS INTEGER)"
                         " AND (CAST(layer AS TEXT)='' OR CAST(layer AS TEXT)=CAST(? AS TEXT)) ORDER BY rowid LIMIT 1",
                         {number(static_cast<int>(operation)), layer ? layer->toString() : std::string("-")});
    return rows.empty() ? 0 : static_cast<uint32_t>(toInt(rows[0][0]));
}

// Adds a row and replaces none, so an earlier matching fault stays in force until clearFaults. The
// code is widened to 64 bits and stays positive: 0x80320012 is stored as 2150760466 and read back
// unchanged.
void FilterStore::setFault(FilterOperation operation, const Guid* layer, uint32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO wfp_faults(operation, layer, code) VALUES(CAST(? AS INTEGER), CAST(? AS TEXT),"
                " CAST(? AS INTEGER))",
                {number(static_cast<int>(operation)), layer ? layer->toString() : std::string(), number(code)});
    });
}

void FilterStore::clearFaults()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM wfp_faults"); });
}

// If session 7 has marked committed filter 5 for deletion and added filter 12, it sees 12 but not
// 5, while session 8 sees 5 but not 12. The session must be a real id: 0 is also the unmarked
// value of deleting and would hide every unmarked committed filter.
std::vector<Filter> FilterStore::visibleFilters(HostState::Tx& tx, int64_t session, const Guid* layer)
{
    std::string sql = "SELECT id, CAST(layer AS TEXT), CAST(sublayer AS TEXT), name, description, flags, weight_type,"
                      " CAST(weight AS TEXT), action, CAST(conditions AS TEXT) FROM wfp_filters WHERE"
                      " ((committed=1 AND deleting<>CAST(? AS INTEGER)) OR (committed=0 AND session=CAST(? AS INTEGER)))";
    std::vector<HostState::Value> params = {number(session), number(session)};
    if (layer) {
        sql += " AND CAST(layer AS TEXT)=CAST(? AS TEXT)";
        params.push_back(layer->toString());
    }
    std::vector<Filter> filters;
    // Ascending ids give the order in which the filters were added, and the same order on each
    // call.
    for (const auto& row : tx.query(sql + " ORDER BY id", params)) {
        Filter filter;
        filter.filterId = static_cast<uint64_t>(toInt(row[0]));
        filter.layerKey = Guid::parse(row[1].value_or("")).value_or(Guid{});
        filter.subLayerKey = Guid::parse(row[2].value_or("")).value_or(Guid{});
        filter.displayName = decode(row[3]);
        filter.description = decode(row[4]);
        filter.flags = static_cast<uint32_t>(toInt(row[5]));
        filter.weightType = static_cast<uint32_t>(toInt(row[6]));
        // The weight is kept as text because it may use all 64 bits, more than the database's
        // signed integers can hold.
        filter.weight = row[7] ? std::stoull(*row[7]) : 0;
        filter.actionType = static_cast<uint32_t>(toInt(row[8]));
        filter.conditions = decodeConditions(row[9].value_or(""));
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Copies the UTF-16 units as raw bytes in the machine's own order, two per unit, so embedded zero
// units survive.
std::string FilterStore::encode(const std::u16string& text)
{
    std::string bytes(text.size() * 2, '\0');
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

std::u16string FilterStore::decode(const HostState::Value& value)
{
    if (!value)
        return {};
    // The division rounds down, so an odd last byte is dropped: 5 bytes give 2 units.
    std::u16string text(value->size() / 2, u'\0');
    std::memcpy(text.data(), value->data(), text.size() * 2);
    return text;
}

// Writes each condition as five fields parted by spaces and closed by a semicolon, numbers in
// decimal. An equal test on port 443 becomes the field's GUID followed by " 0 2 443 0;". The GUID
// text must contain neither separator, as decodeConditions splits on them.
std::string FilterStore::encodeConditions(const std::vector<FilterCondition>& conditions)
{
    std::ostringstream out;
    for (const FilterCondition& c : conditions)
        out << c.fieldKey.toString() << ' ' << c.matchType << ' ' << c.type << ' ' << c.value << ' ' << c.mask << ';';
    return out.str();
}

std::vector<FilterCondition> FilterStore::decodeConditions(const std::string& text)
{
    std::vector<FilterCondition> conditions;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        std::istringstream fields(item);
        std::string field;
        FilterCondition c;
        // An item that does not yield all five fields is skipped; a GUID that cannot be parsed
        // becomes the default key instead.
        if (fields >> field >> c.matchType >> c.type >> c.value >> c.mask) {
            c.fieldKey = Guid::parse(field).value_or(Guid{});
            conditions.push_back(c);
        }
    }
    return conditions;
}

} // namespace kyv::platform

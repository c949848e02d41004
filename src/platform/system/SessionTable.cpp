/*
 * Stores the simulated sessions and the primary domain name in two tables of the host state. Each
 * access goes through sessionState, which hands the schema to HostState, and then runs its SQL in
 * a read or a transaction. Columns come back as optional text, so the readers turn nulls into
 * defaults here.
 */
#include "platform/system/SessionTable.h"

#include "platform/host/HostState.h"

namespace kyv::platform {

namespace {

// The CHECK admits the key 1 alone, so the domain table holds at most one row.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS wts_sessions(
    id INTEGER PRIMARY KEY, state INTEGER NOT NULL, user_name TEXT NOT NULL, domain TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS wts_primary_domain(only INTEGER PRIMARY KEY CHECK(only = 1), dns_name TEXT NOT NULL);
)";

const HostState::Tables kSessionTables{"wts_sessions", kSchema};

HostState& sessionState()
{
    return HostState::of(kSessionTables);
}

// A null reads as 0, and text that stoul rejects gives 0 too, so a bad value does not throw out of
// a read.
uint32_t number(const HostState::Value& value)
{
    try {
        return static_cast<uint32_t>(std::stoul(value.value_or("0")));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::vector<SessionTable::Session> SessionTable::sessions()
{
    std::vector<Session> out;
    sessionState().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT id, state, user_name, domain FROM wts_sessions ORDER BY id"))
            out.push_back({number(row[0]), number(row[1]), row[2].value_or(""), row[3].value_or("")});
    });
    return out;
}

void SessionTable::set(const Session& session)
{
    // Parameters are bound as blobs: the integer columns need their casts.
    sessionState().transaction([&](HostState::Tx& tx) {
        // The whole row is replaced, so fields left at their defaults overwrite the stored ones.
        tx.exec("INSERT OR REPLACE INTO wts_sessions(id, state, user_name, domain) "
                "VALUES(CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS TEXT))",
                {std::to_string(session.id), std::to_string(session.state), session.user, session.domain});
    });
}

bool SessionTable::remove(uint32_t id)
{
    bool removed = false;
    sessionState().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM wts_sessions WHERE id = CAST(? AS INTEGER)", {std::to_string(id)});
        // Counts the DELETE just run: 1 for a known id, otherwise 0, as id is the primary key.
        removed = tx.changes() > 0;
    });
    return removed;
}

std::string SessionTable::primaryDomainDns()
{
    std::string name;
    sessionState().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT dns_name FROM wts_primary_domain");
        if (!rows.empty())
            name = rows[0][0].value_or("");
    });
    return name;
}

void SessionTable::setPrimaryDomainDns(const std::string& name)
{
    sessionState().transaction([&](HostState::Tx& tx) {
        // An empty name deletes the row, which primaryDomainDns reads back as empty; any other
        // name takes key 1 and displaces the former one.
        if (name.empty())
            tx.exec("DELETE FROM wts_primary_domain");
        else
            tx.exec("INSERT OR REPLACE INTO wts_primary_domain(only, dns_name) VALUES(1, CAST(? AS TEXT))", {name});
    });
}

} // namespace kyv::platform

/*
 * Gives all facilities one SQLite connection per process and root. A facility calls of, which
 * finds or opens the connection and creates its tables, then passes a function to transaction or
 * read. Both go through run, which holds the mutex, opens the SQLite transaction and hands the
 * function a Tx for its statements. Nested calls join the outer transaction, and callbacks queued
 * with afterCommit wait for its commit. SQL errors surface as std::runtime_error and roll the work
 * back.
 */
#include "platform/host/HostState.h"

#include "platform/host/SimRoot.h"

#include <json-c/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

namespace kyv::platform {

namespace {

std::runtime_error sqlError(sqlite3* db, std::string_view what)
{
    return std::runtime_error("host state: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Values are bound as blobs, which keeps embedded zero bytes, so SQL that needs text or integers
// must cast its parameters. SQLite numbers parameters from 1, and SQLITE_TRANSIENT makes it copy
// the bytes, so params need not outlive the call.
void bindAll(sqlite3_stmt* stmt, const std::vector<HostState::Value>& params)
{
    for (size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i + 1);
        if (!params[i])
            sqlite3_bind_null(stmt, index);
        else
            sqlite3_bind_blob(stmt, index, params[i]->data(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
    }
}

// Steps the statement to its end and copies each row, so results stay valid after a reset.
// Non-NULL values of every type come back as bytes: the integer 1 becomes "1". A statement without
// result columns gives an empty vector.
std::vector<HostState::Row> rowsOf(sqlite3* db, sqlite3_stmt* stmt)
{
    std::vector<HostState::Row> out;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return out;
        if (rc != SQLITE_ROW)
            throw sqlError(db, "step");
        HostState::Row row;
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
                continue;
            }
            const void* data = sqlite3_column_blob(stmt, c);
            int size = sqlite3_column_bytes(stmt, c);
            row.emplace_back(std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
        }
        out.push_back(std::move(row));
    }
}

// A statement compiled for one use and finalised when it leaves scope, including when a step
// throws.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr) != SQLITE_OK)
            throw sqlError(db, sql);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }

    std::vector<HostState::Row> rows() { return rowsOf(m_db, m_stmt); }
    sqlite3_stmt* get() { return m_stmt; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// Statements built from values would fill the cache without end; past
// this many texts a statement is compiled for its one use.
constexpr size_t kMostStatements = 256;

// Runs a whole script, several statements included, whereas a prepared statement takes only the
// first of its text. SQLite allocates the message, so it is copied and freed before the throw.
void execPlain(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("host state: " + std::string(sql) + ": " + text);
    }
}

} // namespace

void HostState::Tx::exec(std::string_view sql, const std::vector<Value>& params)
{
    run(sql, params);
}

std::vector<HostState::Row> HostState::Tx::query(std::string_view sql, const std::vector<Value>& params)
{
    return run(sql, params);
}

std::vector<HostState::Row> HostState::Tx::run(std::string_view sql, const std::vector<Value>& params)
{
    // A null result means the cache is full, and the statement is then compiled for this call
    // alone.
    sqlite3_stmt* cached = m_state.statement(sql);
    if (!cached) {
        Statement statement(m_state.m_db, sql);
        bindAll(statement.get(), params);
        return statement.rows();
    }
    // Reset whatever happens, so that the statement holds no lock and no
    // value of this use.
    struct Reset {
        sqlite3_stmt* stmt;
        ~Reset()
        {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    } reset{cached};
    bindAll(cached, params);
    return rowsOf(m_state.m_db, cached);
}

long long HostState::Tx::changes() const
{
    return sqlite3_changes(m_state.m_db);
}

long long HostState::Tx::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_state.m_db);
}

void HostState::Tx::afterCommit(std::function<void()> fn)
{
    m_state.m_afterCommit.push_back(std::move(fn));
}

// Looks up by exact text, so SQL that differs only in spacing takes another entry. A text that
// fails to compile throws before anything is cached.
sqlite3_stmt* HostState::statement(std::string_view sql)
{
    if (const auto found = m_statements.find(sql); found != m_statements.end())
        return found->second;
    if (m_statements.size() >= kMostStatements)
        return nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        throw sqlError(m_db, sql);
    m_statements.emplace(std::string(sql), stmt);
    return stmt;
}

HostState& HostState::instance()
{
    static std::mutex guard;
    static std::unique_ptr<HostState> current;
    static pid_t owner = 0;
    std::lock_guard lock(guard);
    auto file = SimRoot::hostDir() / "state.sqlite";
    if (current && owner != getpid()) {
        // A connection must not cross fork(): the child leaves the parent's
        // handle alone and opens its own.
        (void)current.release();
    }
    // A changed root destroys the old connection, so a reference obtained earlier must not be used
    // after that. Callers fetch the state anew for each piece of work.
    if (!current || current->m_file != file) {
        current.reset(new HostState(file));
        owner = getpid();
    }
    return *current;
}

HostState& HostState::of(const Tables& tables)
{
    HostState& state = instance();
    state.ensureSchema(tables.facility, tables.schema);
    return state;
}

HostState::HostState(std::filesystem::path file) : m_file(std::move(file))
{
    // The state holds the protected settings: only its owner may read it,
    // whatever the umask (SQLite gives its journal files the file's mode).
    std::filesystem::create_directories(m_file.parent_path());
    ::chmod(m_file.parent_path().c_str(), 0700);
    // Closing a handle of the file drops every lock this process holds on it,
    // a connection of another copy of this class (a loaded system library has
    // one) among them; other processes would then take that connection's
    // log for abandoned. So an existing file is never opened here.
    if (std::filesystem::exists(m_file)) {
        ::chmod(m_file.c_str(), 0600);
    } else if (int fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
        ::close(fd);
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // SQLite can hand back a handle even when opening fails; it supplies the message and still has
    // to be closed.
    if (sqlite3_open_v2(m_file.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("host state: cannot open " + m_file.string() + ": " + message);
    }
    // Many processes of one root share the file; writers queue on the lock.
    sqlite3_busy_timeout(m_db, 30000);
    // With a write-ahead log, readers go on seeing the last committed state while another process
    // writes.
    execPlain(m_db, "PRAGMA journal_mode=WAL");
    execPlain(m_db, "PRAGMA synchronous=NORMAL");
}

HostState::~HostState()
{
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalised ones.
    for (const auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

void HostState::run(bool write, const std::function<void(Tx&)>& fn)
{
    // The mutex is recursive, so a nested call on this thread passes while other threads wait
    // until the outer call, callbacks included, is done.
    std::lock_guard lock(m_mutex);
    Tx tx(*this);
    if (m_depth > 0) {
        // Nested use joins the transaction already open on this thread.
        fn(tx);
        // The outer call's BEGIN stays in force, so a write nested in a read does not take the
        // write lock up front. Commit and rollback are left to the outer call.
        return;
    }
    // BEGIN IMMEDIATE takes the write lock before fn reads anything, so what it reads cannot be
    // changed by another writer before it writes.
    execPlain(m_db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    ++m_depth;
    try {
        fn(tx);
    } catch (...) {
        --m_depth;
        m_afterCommit.clear();
        // Called directly rather than through execPlain, so a failing rollback cannot replace the
        // exception being passed on.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    --m_depth;
    std::vector<std::function<void()>> committed;
    // The callbacks are taken out before COMMIT, so a failed commit drops them. They run at depth
    // 0, where one may open a transaction of its own.
    committed.swap(m_afterCommit);
    execPlain(m_db, "COMMIT");
    for (const auto& fn : committed)
        fn();
}

void HostState::transaction(const std::function<void(Tx&)>& fn)
{
    run(true, fn);
}

void HostState::read(const std::function<void(Tx&)>& fn)
{
    run(false, fn);
}

void HostState::ensureSchema(std::string_view facility, std::string_view sql)
{
    std::lock_guard lock(m_mutex);
    std::string name(facility);
    if (std::find(m_schemas.begin(), m_schemas.end(), name) != m_schemas.end())
        return;
    std::string script(sql);
    // The transaction keeps two processes from creating the tables at the same time.
    transaction([&](Tx&) { execPlain(m_db, script.c_str()); });
    // Recorded only after the script succeeded, so a failed attempt is repeated on the next call.
    m_schemas.push_back(name);
}

std::string HostState::dumpJson()
{
    json_object* root = json_object_new_object();
    read([&](Tx& tx) {
        auto tables = tx.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        for (const auto& table : tables) {
            const std::string& name = *table[0];
            // Uses a Statement of its own because the column names are needed after the rows are
            // read, and Tx::query returns values only.
            Statement statement(m_db, "SELECT * FROM \"" + name + "\" ORDER BY rowid");
            json_object* rows = json_object_new_array();
            auto data = statement.rows();
            int columns = sqlite3_column_count(statement.get());
            for (const auto& row : data) {
                json_object* item = json_object_new_object();
                for (int c = 0; c < columns; ++c) {
                    const char* column = sqlite3_column_name(statement.get(), c);
                    // A NULL column becomes JSON null, and numbers appear as strings, since rows
                    // carry bytes.
                    json_object_object_add(item, column,
                                           row[c] ? json_object_new_string_len(row[c]->data(), static_cast<int>(row[c]->size()))
                                                  : nullptr);
                }
                json_object_array_add(rows, item);
            }
            json_object_object_add(root, name.c_str(), rows);
        }
    });
    // The text belongs to the JSON object, so it is copied before the object is released.
    std::string out = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return out;
}

} // namespace kyv::platform

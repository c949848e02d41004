#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kyv::platform {

// The simulated host's shared state: one SQLite file under
// "$KYV_SIM_ROOT/host/state.sqlite", opened by every process of one root.
// SQLite gives the cross-process locking (BEGIN IMMEDIATE) and the atomic
// commit: a writer that dies mid-update leaves the previous state intact.
// Each facility keeps its own tables and creates them with ensureSchema.
class HostState {
public:
    using Value = std::optional<std::string>;   // NULL or the column's bytes
    using Row = std::vector<Value>;

    // Statement access inside one transaction.
    class Tx {
    public:
        void exec(std::string_view sql, const std::vector<Value>& params = {});
        std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
        long long changes() const;
        long long lastInsertRowId() const;
        // Runs fn once the outermost transaction has committed, so that what
        // it tells other processes is already there for them to read; a
        // rollback drops it.
        void afterCommit(std::function<void()> fn);

    private:
        friend class HostState;
        explicit Tx(HostState& state) : m_state(state) { }
        std::vector<Row> run(std::string_view sql, const std::vector<Value>& params);
        HostState& m_state;
    };

    // A facility's tables: its name and the statements that create them.
    struct Tables {
        std::string_view facility;
        std::string_view schema;
    };

    // The state of the current root (re-opened when KYV_SIM_ROOT changes,
    // which tests do between cases).
    static HostState& instance();

    // The state of the current root with the facility's tables in place: the
    // one call by which every facility reaches its tables.
    static HostState& of(const Tables& tables);

    // Runs fn in one write transaction; it commits when fn returns and rolls
    // back when fn throws (the exception is passed on).
    void transaction(const std::function<void(Tx&)>& fn);

    // Runs fn in a read transaction.
    void read(const std::function<void(Tx&)>& fn);

    // Creates a facility's tables once per process and root.
    void ensureSchema(std::string_view facility, std::string_view sql);

    // Every table with its rows, as JSON text (the "kyvsim dump" view).
    std::string dumpJson();

    std::filesystem::path file() const { return m_file; }

    ~HostState();
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

private:
    explicit HostState(std::filesystem::path file);
    void run(bool write, const std::function<void(Tx&)>& fn);
    // The statement of the text, prepared once per connection: a facility
    // that writes row by row (a filter set) would otherwise compile each
    // statement again for every row.
    sqlite3_stmt* statement(std::string_view sql);

    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    std::recursive_mutex m_mutex;
    std::vector<std::string> m_schemas;
    std::map<std::string, sqlite3_stmt*, std::less<>> m_statements;
    std::vector<std::function<void()>> m_afterCommit;
    int m_depth = 0;
};

} // namespace kyv::platform

/*
 * Stores service records as rows of an SQL table in the host state and turns a record into column
 * values and back. One fixed column order ties the row functions together, so reading, inserting
 * and updating agree on what each position holds. Functions that take a transaction leave its
 * scope to the caller, while status and port reports open their own and change the row only if the
 * caller's token equals the stored one. A stopped report clears that token, which ends the start
 * and turns later reports with it away.
 */
#include "platform/services/ServiceRecords.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

namespace kyv::platform {

namespace {

using SCM = ServiceControlManager;

// The order is a contract: values() lists its results in it, load() reads them by index 0 to 27,
// and insert() has one placeholder for each. A new column must be added at the same position in
// all of them and also to kTables. save() splits this text at commas, so an entry can hold only a
// plain column name.
constexpr const char* kColumns =
    "name, display_name, binary_path, service_type, start_type, error_control, account, load_order_group, "
    "dependencies, description, failure_reset, failure_reboot, failure_command, failure_actions, failure_count, "
    "last_failure, sddl, state, controls_accepted, win32_exit, specific_exit, checkpoint, wait_hint, pid, "
    "process_exit, control_port, token, delete_pending";

std::string num(long long value)
{
    return std::to_string(value);
}

// NULL and empty text both read as 0. Other text that does not begin with a number makes
// std::stoll throw.
long long asNum(const HostState::Value& value)
{
    return value && !value->empty() ? std::stoll(*value) : 0;
}

std::string asText(const HostState::Value& value)
{
    return value ? *value : std::string();
}

// The newline stands only between items, so {"a", "b"} becomes "a\nb". splitLines() cuts at each
// newline again, so an item must not contain one.
std::string joinLines(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : "\n") + item;
    return out;
}

// Empty text gives an empty list, not a list with one empty item, so a service without
// dependencies loads without them.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Gives the column values in the order of kColumns. The key and seq columns are left out: insert()
// adds them itself and save() does not change them. A process exit code that is not set becomes
// NULL, which keeps it apart from an exit code of 0.
std::vector<HostState::Value> values(const ServiceRecords::Record& r)
{
    const auto& c = r.config;
    const auto& s = r.status;
    return {r.name,
            c.displayName,
            c.binaryPathName,
            num(c.serviceType),
            num(c.startType),
            num(c.errorControl),
            c.serviceStartName,
            c.loadOrderGroup,
            joinLines(c.dependencies),
            r.description,
            num(r.failure.resetPeriodSeconds),
            r.failure.rebootMessage,
            r.failure.command,
            ServiceRecords::encodeFailureActions(r.failure),
            num(r.failureCount),
            num(r.lastFailure),
            r.sddl,
            num(s.currentState),
            num(s.controlsAccepted),
            num(s.win32ExitCode),
            num(s.serviceSpecificExitCode),
            num(s.checkPoint),
            num(s.waitHint),
            num(s.processId),
            s.processExitCode ? HostState::Value(num(*s.processExitCode)) : std::nullopt,
            num(r.controlPort),
            r.token,
            num(r.deletePending ? 1 : 0)};
}

} // namespace

// The primary key is the lower-case name, so names that differ only in case cannot have two rows,
// while the name column keeps the spelling given. IF NOT EXISTS leaves a present table as it is: a
// column added to this text does not reach a table that was made earlier.
const HostState::Tables ServiceRecords::kTables{
    "services",
    "CREATE TABLE IF NOT EXISTS services (key TEXT PRIMARY KEY, seq INTEGER, name TEXT, display_name TEXT, "
    "binary_path TEXT, service_type INTEGER, start_type INTEGER, error_control INTEGER, account TEXT, "
    "load_order_group TEXT, dependencies TEXT, description TEXT, failure_reset INTEGER, failure_reboot TEXT, "
    "failure_command TEXT, failure_actions TEXT, failure_count INTEGER, last_failure INTEGER, sddl TEXT, "
    "state INTEGER, controls_accepted INTEGER, win32_exit INTEGER, specific_exit INTEGER, checkpoint INTEGER, "
    "wait_hint INTEGER, pid INTEGER, process_exit INTEGER, control_port INTEGER, token TEXT, "
    "delete_pending INTEGER);"
    "CREATE TABLE IF NOT EXISTS service_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT, "
    "service TEXT, rights INTEGER);"};

// "Spooler" and "SPOOLER" both give "spooler". The lambda takes unsigned char because std::tolower
// is undefined for negative char values.
std::string ServiceRecords::key(std::string_view name)
{
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<ServiceRecords::Record> ServiceRecords::load(HostState::Tx& tx, std::string_view name)
{
    auto rows = tx.query(std::string("SELECT ") + kColumns + " FROM services WHERE key = ?", {key(name)});
    if (rows.empty())
        return std::nullopt;
    const auto& v = rows.front();
    Record r;
    r.name = asText(v[0]);
    r.config.displayName = asText(v[1]);
    r.config.binaryPathName = asText(v[2]);
    r.config.serviceType = static_cast<uint32_t>(asNum(v[3]));
    r.config.startType = static_cast<uint32_t>(asNum(v[4]));
    r.config.errorControl = static_cast<uint32_t>(asNum(v[5]));
    r.config.serviceStartName = asText(v[6]);
    r.config.loadOrderGroup = asText(v[7]);
    r.config.dependencies = splitLines(asText(v[8]));
    r.description = asText(v[9]);
    r.failure = decodeFailureActions(asNum(v[10]), asText(v[11]), asText(v[12]), asText(v[13]));
    r.failureCount = static_cast<uint32_t>(asNum(v[14]));
    r.lastFailure = asNum(v[15]);
    r.sddl = asText(v[16]);
    // The type has one column only; copying it from the configuration keeps both places in the
    // record equal.
    r.status.serviceType = r.config.serviceType;
    r.status.currentState = static_cast<uint32_t>(asNum(v[17]));
    r.status.controlsAccepted = static_cast<uint32_t>(asNum(v[18]));
    r.status.win32ExitCode = static_cast<uint32_t>(asNum(v[19]));
    r.status.serviceSpecificExitCode = static_cast<uint32_t>(asNum(v[20]));
    r.status.checkPoint = static_cast<uint32_t>(asNum(v[21]));
    r.status.waitHint = static_cast<uint32_t>(asNum(v[22]));
    r.status.processId = static_cast<uint32_t>(asNum(v[23]));
    // A NULL column leaves the optional unset, so "no exit code" survives a save and a load.
    if (v[24])
        r.status.processExitCode = static_cast<uint32_t>(asNum(v[24]));
    r.controlPort = static_cast<uint16_t>(asNum(v[25]));
    r.token = asText(v[26]);
    r.deletePending = asNum(v[27]) != 0;
    return r;
}

// The key goes in front of the column values to meet the first placeholder. The subquery numbers
// the row one above the highest seq present, or 1 in an empty table, and names() sorts by that
// number. A second record with the same key violates the primary key.
void ServiceRecords::insert(HostState::Tx& tx, const Record& record)
{
    auto params = values(record);
    params.insert(params.begin(), key(record.name));
    tx.exec(std::string("INSERT INTO services (key, seq, ") + kColumns +
                ") VALUES (?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM services), "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            params);
}

// Builds the UPDATE from kColumns, so the assignments and the values from values() stay in step.
// The row is found by the key of the record's own name: a record whose name was changed to another
// key would not reach its old row, and without a matching row nothing is written.
void ServiceRecords::save(HostState::Tx& tx, const Record& record)
{
    std::string sql = "UPDATE services SET ";
    std::istringstream columns(kColumns);
    bool first = true;
    for (std::string column; std::getline(columns, column, ',');) {
        // The pieces after the first start with the blank that follows the comma.
        column.erase(0, column.find_first_not_of(' '));
        sql += (first ? "" : ", ") + column + " = ?";
        first = false;
    }
    sql += " WHERE key = ?";
    auto params = values(record);
    // The key comes last because the WHERE placeholder follows all the assignments.
    params.push_back(key(record.name));
    tx.exec(sql, params);
}

void ServiceRecords::remove(HostState::Tx& tx, std::string_view name)
{
    tx.exec("DELETE FROM services WHERE key = ?", {key(name)});
}

// Returns the names in the order they were inserted, in their original spelling.
std::vector<std::string> ServiceRecords::names(HostState::Tx& tx)
{
    std::vector<std::string> out;
    for (const auto& row : tx.query("SELECT name FROM services ORDER BY seq"))
        out.push_back(asText(row[0]));
    return out;
}

namespace {

// Changes a service's record only while it is in the start the token names.
bool withCurrentStart(std::string_view name, std::string_view token,
                      const std::function<void(HostState::Tx&, ServiceRecords::Record&)>& change)
{
    // Stays false when the service is unknown or the token is not the current one; the callers
    // return it as their own result.
    bool applied = false;
    // Check and change share one transaction, so that the record tested is the one that is
    // changed.
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        auto record = ServiceRecords::load(tx, name);
        // A stopped report leaves the stored token empty. Testing for that first keeps an empty
        // token from the caller from matching a service that has no current start.
        if (!record || record->token.empty() || record->token != token)
            return;
        applied = true;
        change(tx, *record);
    });
    return applied;
}

} // namespace

bool ServiceRecords::reportStatus(std::string_view name, std::string_view token, const SCM::Status& status)
{
    return withCurrentStart(name, token, [&](HostState::Tx& tx, Record& record) {
        // The process id belongs to the record, set by publishPort(); whatever id the program put
        // in its status is replaced by it below.
        uint32_t pid = record.status.processId;
        record.status = status;
        record.status.serviceType = record.config.serviceType;
        record.status.processExitCode.reset();
        if (status.currentState != SCM::kStopped) {
            record.status.processId = pid;
            save(tx, record);
            return;
        }
        // Stopped ends the start: process id, accepted controls, port and token are cleared
        // together, so the row no longer points to a process or port that is going away.
        record.status.processId = 0;
        record.status.controlsAccepted = 0;
        record.controlPort = 0;
        record.token.clear();
        // A service marked for deletion keeps its row while it runs; this report is the point
        // where the row goes.
        if (record.deletePending)
            remove(tx, record.name);
        else
            save(tx, record);
    });
}

// Port and process id are written in one save, so a reader does not find the port of this start
// beside the process id of an earlier one. False means the token is no longer current, and the
// dispatcher then gives up.
bool ServiceRecords::publishPort(std::string_view name, std::string_view token, uint16_t port, uint32_t pid)
{
    return withCurrentStart(name, token, [&](HostState::Tx& tx, Record& record) {
        record.controlPort = port;
        record.status.processId = pid;
        save(tx, record);
    });
}

// Answers for the moment of the read only. The start can end right after it, which is why the
// writing functions check the token again inside their own transaction.
bool ServiceRecords::tokenMatches(std::string_view name, std::string_view token)
{
    bool match = false;
    HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) {
        auto record = load(tx, name);
        match = record && !record->token.empty() && record->token == token;
    });
    return match;
}

// Writes "action/delay" pairs joined by semicolons: actions with the values 1 and 2 and the delays
// 5000 and 0 give "1/5000;2/0". No actions give empty text.
std::string ServiceRecords::encodeFailureActions(const SCM::FailureActions& actions)
{
    std::string out;
    for (const auto& [action, delay] : actions.actions)
        out += (out.empty() ? "" : ";") + num(static_cast<uint32_t>(action)) + "/" + num(delay);
    return out;
}

// Rebuilds the actions in their stored order, which is the reverse of encodeFailureActions().
// Empty text yields none.
SCM::FailureActions ServiceRecords::decodeFailureActions(long long reset, const std::string& reboot,
                                                         const std::string& command, const std::string& actions)
{
    SCM::FailureActions out;
    out.resetPeriodSeconds = static_cast<uint32_t>(reset);
    out.rebootMessage = reboot;
    out.command = command;
    std::istringstream in(actions);
    for (std::string item; std::getline(in, item, ';');) {
        // An item without a slash is skipped, but one whose parts are not numbers makes std::stoul
        // throw.
        auto slash = item.find('/');
        if (slash == std::string::npos)
            continue;
        out.actions.emplace_back(static_cast<SCM::FailureAction>(std::stoul(item.substr(0, slash))),
                                 static_cast<uint32_t>(std::stoul(item.substr(slash + 1))));
    }
    return out;
}

} // namespace kyv::platform

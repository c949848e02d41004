/*
 * Keeps either routes or named settings in an SQLite file; the kind given at construction decides
 * which file, tables and prepared statements are set up. The constructor makes the folder, checks
 * that it is protected, then opens the file, creates the tables and prepares the statements. When
 * opening fails, the connection is closed and m_db stays null, which the public methods test
 * before they use SQLite. Reads and inserts run the same prepared statements again and again, so
 * each use ends with a reset.
 */
#include "core/server/KYVDatabase.h"

#include "common/KYVLogger.h"
#include "platform/files/ProtectedFolder.h"
#include "platform/host/WinPath.h"

#include <sqlite3.h>

using kyv::platform::ProtectedFolder;
using kyv::platform::WinPath;

namespace {

// Attempts follow one another without a pause: failures 1 to 3 are logged and retried, and failure
// 4 makes openFile return false.
constexpr int kOpenAttempts = 4;

constexpr const char* kCreateRoutes =
    "CREATE TABLE IF NOT EXISTS ROUTE_DATA(IP TEXT PRIMARY KEY, MASK TEXT, GATEWAY TEXT); ";
constexpr const char* kCreateZeroTrust =
    "CREATE TABLE IF NOT EXISTS ZEROTRUST_DATA(ADDRESS TEXT PRIMARY KEY, INTERFACEINDEX TEXT, METRIC TEXT); ";
constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS SETTING (NAME TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL); ";
// No column names are given, so ?1, ?2 and ?3 follow the column order in kCreateRoutes. Reordering
// the table means reordering the binds in addRoute.
constexpr const char* kInsertRoute = "INSERT OR REPLACE INTO ROUTE_DATA VALUES (?1, ?2, ?3);";
constexpr const char* kSelectRoutes = "SELECT IP, MASK, GATEWAY FROM ROUTE_DATA;";
constexpr const char* kSetSetting = "INSERT OR REPLACE INTO SETTING VALUES (?1, ?2);";
// getSetting reads column 1 of this row, which is VALUE only because kCreateSettings declares NAME
// first.
constexpr const char* kGetSetting = "SELECT * FROM SETTING WHERE NAME=?1;";

// The text SQLite returns belongs to the statement and dies at its next step or reset, so it is
// copied here. A NULL column comes back as an empty string.
std::string columnText(sqlite3_stmt* stmt, int column)
{
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text)
        return {};
    // The byte count is asked for after the text, because fetching the text may convert the value
    // and change its length. Using the count also keeps embedded zero bytes.
    return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, column)));
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the call.
// Parameter numbers start at 1, while the column numbers in columnText start at 0.
void bindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

} // namespace

KYVDatabase::KYVDatabase(int kind) : m_kind(kind)
{
    const std::filesystem::path folder = WinPath::toHost(kFolder);
    // The result is only logged; the isProtected check below decides whether the store is opened.
    const int created = ProtectedFolder::create(folder);
    KYV_LOG(LOG_DEBUG, "Result of creating folder for database in core: " + std::to_string(created));

    // A kind such as 2 still gets the folder created, but no file is opened and the object stays
    // closed.
    if (kind != Routes && kind != Settings)
        return;
    // The stores steer which routes get removed and what the service
    // believes; a folder an ordinary account could have planted is not used.
    std::string reason;
    if (!ProtectedFolder::isProtected(folder, reason)) {
        KYV_LOG(LOG_ERROR, std::string("Database folder ") + kFolder + " is not protected (" + reason
                               + "), not opening database");
        return;
    }
    // Opening can fail after the connection exists, for instance at a table or a statement. The
    // close() then brings m_db back to null, so isOpen() is false and the half-made store is not
    // used.
    const bool opened = kind == Routes ? openRoutes() : openSettings();
    if (!opened)
        close();
}

KYVDatabase::~KYVDatabase()
{
    close();
}

// Statements go first because sqlite3_close refuses a connection that still has some. Finalizing
// null does nothing, so this works after a partial open, and nulling the pointers lets the
// destructor call it again after the constructor did.
void KYVDatabase::close()
{
    for (sqlite3_stmt** stmt : {&m_insertRouteStmt, &m_selectRoutesStmt, &m_setSettingStmt, &m_getSettingStmt}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

// SQLite keeps only the outcome of the latest call on the connection, so this must be read before
// another call replaces it.
std::string KYVDatabase::lastError() const
{
    const char* message = m_db ? sqlite3_errmsg(m_db) : nullptr;
    return message ? message : "Unknown error";
}

bool KYVDatabase::openFile(const std::string& windowsPath)
{
    const std::string file = WinPath::toHost(windowsPath).string();
    // Several threads share the connection (a lookup may run beside a write).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        if (sqlite3_open_v2(file.c_str(), &m_db, flags, nullptr) == SQLITE_OK) {
            KYV_LOG(LOG_INFO, "Sqlite database opened");
            return true;
        }
        if (attempt < kOpenAttempts) {
            KYV_LOG(LOG_ERROR, "Unable to open database, trying again");
            // The message is read before the close below, which destroys the connection holding
            // it.
            KYV_LOG(LOG_ERROR, "Can't open database: " + lastError());
        }
        // A failed open may still hand back a connection; it must be closed.
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    return false;
}

// IF NOT EXISTS in the statements makes this succeed on a file that already has the table, leaving
// its rows alone.
bool KYVDatabase::createTable(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    KYV_LOG(LOG_ERROR, std::string("SQL error creating table: ") + (message ? message : "Unknown error"));
    // SQLite allocated the message, so SQLite's own free must release it.
    sqlite3_free(message);
    return false;
}

bool KYVDatabase::openRoutes()
{
    if (!openFile(kRoutesFile) || !createTable(kCreateRoutes))
        return false;
    // The table has to exist by now: SQLite checks table and column names while preparing. The -1
    // makes it read the text up to its terminating zero.
    sqlite3_prepare_v2(m_db, kInsertRoute, -1, &m_insertRouteStmt, nullptr);
    sqlite3_prepare_v2(m_db, kSelectRoutes, -1, &m_selectRoutesStmt, nullptr);
    // wipeRoutes deletes from this table too, so it must exist. A failure here closes the whole
    // route store.
    return createTable(kCreateZeroTrust);
}

bool KYVDatabase::openSettings()
{
    if (!openFile(kSettingsFile) || !createTable(kCreateSettings))
        return false;
    {
        std::lock_guard lock(m_setMutex);
        if (sqlite3_prepare_v2(m_db, kSetSetting, -1, &m_setSettingStmt, nullptr) != SQLITE_OK) {
            KYV_LOG(LOG_ERROR, "could not prep settings set statement");
            return false;
        }
    }
    std::lock_guard lock(m_getMutex);
    if (sqlite3_prepare_v2(m_db, kGetSetting, -1, &m_getSettingStmt, nullptr) != SQLITE_OK) {
        KYV_LOG(LOG_ERROR, "could not prep settings get statement");
        return false;
    }
    return true;
}

void KYVDatabase::addRoute(const RouteEntry& route)
{
    if (!m_db)
        return;
    if (m_kind != Routes) {
        KYV_LOG(LOG_WARN, "Tried to add route data to non routes database");
        return;
    }
    const std::string description = route.ip + " with mask " + route.mask + " and gateway " + route.gateway;
    KYV_LOG(LOG_TRACE, "Adding route " + route.ip + " to database with mask " + route.mask + " and gateway "
                           + route.gateway);
    // The three binds, the step and the reset belong together, since the statement holds one set
    // of values at a time.
    bindText(m_insertRouteStmt, 1, route.ip);
    bindText(m_insertRouteStmt, 2, route.mask);
    bindText(m_insertRouteStmt, 3, route.gateway);
    if (sqlite3_step(m_insertRouteStmt) != SQLITE_DONE)
        KYV_LOG(LOG_ERROR, "Error inserting route " + description + ": " + lastError());
    // A reset keeps the bound values, so they are dropped separately. Both calls run after a
    // failed step too, leaving the statement ready for the next route.
    sqlite3_clear_bindings(m_insertRouteStmt);
    sqlite3_reset(m_insertRouteStmt);
}

std::vector<RouteEntry> KYVDatabase::readRoutes()
{
    std::vector<RouteEntry> routes;
    if (m_kind != Routes || !m_db) {
        KYV_LOG(LOG_WARN, "Tried to get routes from non routes database");
        return routes;
    }
    // An empty table and a failed query both end here, and both give the caller an empty list.
    if (sqlite3_step(m_selectRoutesStmt) != SQLITE_ROW) {
        KYV_LOG(LOG_TRACE, "Unable to query routes: " + lastError());
        sqlite3_reset(m_selectRoutesStmt);
        return routes;
    }
    if (sqlite3_column_count(m_selectRoutesStmt) == 0) {
        KYV_LOG(LOG_ERROR, "Got 0 columns routes query");
        sqlite3_reset(m_selectRoutesStmt);
        return routes;
    }
    // The test above already fetched the first row, so it is stored before stepping again; a plain
    // while loop would lose it.
    do {
        routes.push_back({columnText(m_selectRoutesStmt, 0), columnText(m_selectRoutesStmt, 1),
                          columnText(m_selectRoutesStmt, 2)});
    } while (sqlite3_step(m_selectRoutesStmt) == SQLITE_ROW);
    // Until the reset, the statement may keep its read of the database open.
    sqlite3_reset(m_selectRoutesStmt);
    return routes;
}

void KYVDatabase::wipeRoutes()
{
    if (!m_db) {
        KYV_LOG(LOG_ERROR, "Unable to wipe database because pointer was null");
        return;
    }
    if (m_kind != Routes)
        return;
    KYV_LOG(LOG_DEBUG, "Clearing routes from route database");
    char* message = nullptr;
    if (sqlite3_exec(m_db, "DELETE FROM ROUTE_DATA;", nullptr, nullptr, &message) != SQLITE_OK)
        KYV_LOG(LOG_ERROR, std::string("Unable to clear routes table ") + (message ? message : "Unknown error"));
    sqlite3_free(message);
    // The freed pointer is cleared before reuse. The second delete runs even when the first
    // failed, so one table's error does not keep the other's rows.
    message = nullptr;
    if (sqlite3_exec(m_db, "DELETE FROM ZEROTRUST_DATA;", nullptr, nullptr, &message) != SQLITE_OK)
        KYV_LOG(LOG_ERROR, std::string("Unable to clear zerotrust table ") + (message ? message : "Unknown error"));
    sqlite3_free(message);
}

void KYVDatabase::setSetting(const std::string& name, const std::string& value)
{
    if (m_kind != Settings || !m_db) {
        KYV_LOG(LOG_WARN, "Tried to add setting data to non settings database");
        return;
    }
    // Held from the first bind to the reset, so two writers cannot mix one's name with the other's
    // value in the shared statement.
    std::lock_guard lock(m_setMutex);
    // The uninstall key is a secret; it never reaches the log.
    KYV_LOG(LOG_TRACE, "Adding setting " + name + " to database"
                           + (name == "uninstallKey" ? std::string() : " and with value " + value));
    bindText(m_setSettingStmt, 1, name);
    bindText(m_setSettingStmt, 2, value);
    if (sqlite3_step(m_setSettingStmt) != SQLITE_DONE)
        KYV_LOG(LOG_ERROR, "Error inserting setting " + name + ": " + lastError());
    sqlite3_clear_bindings(m_setSettingStmt);
    sqlite3_reset(m_setSettingStmt);
}

std::string KYVDatabase::getSetting(const std::string& name, const std::string& defaultValue)
{
    if (m_kind != Settings || !m_db) {
        KYV_LOG(LOG_WARN, "Tried to get setting from non settings database");
        return defaultValue;
    }
    // A mutex of its own, because this statement is separate from the setter's; a read need not
    // wait for m_setMutex.
    std::lock_guard lock(m_getMutex);
    bindText(m_getSettingStmt, 1, name);
    std::string result = defaultValue;
    // A stored empty value still counts as found and returns an empty string; the default is for a
    // missing row or a failed step.
    if (sqlite3_step(m_getSettingStmt) == SQLITE_ROW && sqlite3_column_count(m_getSettingStmt) > 1)
        result = columnText(m_getSettingStmt, 1);
    else
        KYV_LOG(LOG_DEBUG, "No value in settings database for " + name + " using default: " + defaultValue);
    sqlite3_reset(m_getSettingStmt);
    return result;
}

#pragma once

#include "corelib/VTNetworking.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

enum DatabaseKind : int {
    Routes = 0,
    Settings = 1,
};

// The core's small SQLite store under "C:\ProgramData\KYV Connect\": the
// route database ("routes.sqlite", routes to undo after a crash) or the
// settings database ("settings.sqlite", named text values). A store that
// failed to open behaves as an empty one; no operation reports failure
// other than through its returned data and the log.
class KYVDatabase {
public:
    static constexpr const char* kFolder = "C:\\ProgramData\\KYV Connect\\";
    static constexpr const char* kRoutesFile = "C:\\ProgramData\\KYV Connect\\routes.sqlite";
    static constexpr const char* kSettingsFile = "C:\\ProgramData\\KYV Connect\\settings.sqlite";

    explicit KYVDatabase(int kind);
    ~KYVDatabase();
    KYVDatabase(const KYVDatabase&) = delete;
    KYVDatabase& operator=(const KYVDatabase&) = delete;

    void addRoute(const RouteEntry& route);
    std::vector<RouteEntry> readRoutes();
    void wipeRoutes();

    void setSetting(const std::string& name, const std::string& value);
    std::string getSetting(const std::string& name, const std::string& defaultValue);

    bool isOpen() const { return m_db != nullptr; }

private:
    bool openFile(const std::string& windowsPath);
    bool openRoutes();
    bool openSettings();
    bool createTable(const char* sql);
    std::string lastError() const;
    void close();

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insertRouteStmt = nullptr;
    sqlite3_stmt* m_selectRoutesStmt = nullptr;
    std::mutex m_getMutex;
    std::mutex m_setMutex;
    sqlite3_stmt* m_setSettingStmt = nullptr;
    sqlite3_stmt* m_getSettingStmt = nullptr;
    int m_kind;
};

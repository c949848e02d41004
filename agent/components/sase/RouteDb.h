#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/db/DB.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// One tunnel route as the store keeps it; an empty gateway is on-link.
struct Route {
    std::string Destination;
    std::string Mask;
    std::string Metric;
    std::string Gateway;

    bool operator==(const Route&) const = default;
};

// The JSON array the store holds per interface, members in their order.
std::string encodeRoutes(const std::vector<Route>& routes);
Result<std::vector<Route>> decodeRoutes(const std::string& text);

// The route store: per interface LUID (unsigned decimal key) the routes the
// agent added, in bucket "RoutesManagement". The file is open only for the
// length of one apply or one removal.
class routeDb {
public:
    static constexpr const char* bucketKey = "RoutesManagement";
    // What a damaged store file is renamed to, beside itself.
    static constexpr const char* kDamagedSuffix = ".damaged";

    explicit routeDb(std::string path) : m_path(std::move(path)) { }

    const std::string& path() const { return m_path; }
    void setRouteKey(std::string key) { m_routeKey = std::move(key); }
    const std::string& routeKey() const { return m_routeKey; }

    Error setup();
    Error stop();
    // Replaces the current key's list.
    Error saveRoutes(const std::vector<Route>& routes);
    // The current key's list, deleted from the store in the same step.
    Result<std::vector<Route>> deleteRoutes();
    // Puts a list back under the current key (routes that could not be removed).
    Error keepRoutes(const std::vector<Route>& routes);
    Result<std::vector<std::string>> allRouteKeys();

    // A value of its own bucket in the same file, for settings that must
    // outlive a restart next to the routes.
    Result<std::string> readValue(const std::string& bucket, const std::string& key);
    Error writeValue(const std::string& bucket, const std::string& key, const std::string& value);
    Error deleteValue(const std::string& bucket, const std::string& key);

private:
    bool moveAside(const Error& cause);
    void cleanupStaleRoutes();
    Error addRoutes(const std::vector<Route>& routes);
    Result<std::vector<Route>> removeRoutesAndClearDB();

    std::string m_path;
    std::string m_routeKey;
    std::shared_ptr<db::DB> m_db;
    std::mutex m_mu;
};

} // namespace kyv::agent::sase

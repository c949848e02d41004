#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/components/sase/RouteDb.h"
#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// A route that could not be added: the route procedure's status code, 0 when
// no row could be built, -1 when the failure carried no status code.
struct RouteError {
    Route route;
    std::int64_t Code = 0;
    Error Err;
};

struct existingRouteEntry {
    std::string ip;
    std::uint8_t prefix = 0;
    std::string nextHop;
    std::uint64_t ifLUID = 0;
};

// The counts of one removal.
struct RouteRemoval {
    int deleted = 0;
    int failed = 0;
};

// The status code of a failed route procedure from its error text, -1 for
// an error of any other form, 0 for success.
std::int64_t routeStatusCode(const Error& err, const std::string& procedure);

// The row of a route on an interface; a mask whose one bits are not
// contiguous is refused.
Result<windowsapi::MibIpForwardRow2> routeToMibIpForwardRow2(const Route& route, std::uint64_t luid);

// Adds the tunnel's IPv4 routes on one interface (one retry pass), records
// the added ones per interface in the route store and removes exactly the
// recorded ones again, also after a restart.
class routeManager {
public:
    static constexpr std::int64_t ErrorObjectAlreadyExists = 5010;
    static constexpr std::int64_t ErrorInvalidParameter = 87;
    static constexpr std::int64_t ErrorNotFound = 1168;

    explicit routeManager(std::string dbPath);

    // Fails only when the store cannot be opened or saved.
    Error applyRoutes(const std::vector<Route>& routes, std::uint64_t luid);
    // Fails only when the store cannot be opened or its keys listed.
    Result<RouteRemoval> disconnectRoutes();

    routeDb& store() { return m_routeDb; }
    const std::string& dbPath() const { return m_dbPath; }

private:
    Error connectRoutes(const std::vector<Route>& routes, std::uint64_t luid);
    std::pair<std::vector<Route>, std::vector<RouteError>> addRoutesSequentially(const std::vector<Route>& routes,
                                                                                 std::uint64_t luid);
    std::vector<RouteError> retryRoutes(const std::vector<Route>& existing, const std::vector<RouteError>& failed,
                                        std::uint64_t luid);
    Error getRouteEntries();
    bool checkRouteRowExists(const windowsapi::MibIpForwardRow2& row) const;
    std::pair<std::int64_t, Error> overwriteRouteEntry(const windowsapi::MibIpForwardRow2& row);
    Result<RouteRemoval> disconnectRoutesLUIDBased(std::uint64_t luid);

    routeDb m_routeDb;
    std::string m_dbPath;
    std::vector<Route> m_successfulRoutes;
    std::map<std::string, std::vector<existingRouteEntry>> m_routeEntries;
};

} // namespace kyv::agent::sase

/*
 * Puts a tunnel's IPv4 routes into the Windows route table and takes them out again, with the
 * route store as the record of what was added. An apply opens the store, tries the routes one by
 * one, gives those that did not go in a second pass against a fresh snapshot of the table, and
 * saves the added ones under the interface's LUID. A removal walks the stored keys, deletes the
 * recorded routes and puts back those that could not be deleted. m_successfulRoutes gathers
 * results over both passes and m_routeEntries holds the snapshot, so both must be reset before
 * use.
 */
#include "agent/components/sase/RouteManager.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/logger/Logger.h"
#include "agent/settings/Settings.h"

namespace kyv::agent::sase {
namespace {

// An IPv4 address text (an IPv4-mapped IPv6 text counts) as its four bytes.
bool parseIPv4(const std::string& text, std::uint8_t out[4])
{
    if (inet_pton(AF_INET, text.c_str(), out) == 1) return true;
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, mapped, 12) != 0) return false;
    std::memcpy(out, v6 + 12, 4);
    return true;
}

std::string dotted(const std::uint8_t addr[4])
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// The leading ones of a contiguous mask; -1 otherwise.
int prefixOf(const std::uint8_t mask[4])
{
    // The bytes are joined with the first one highest, so that counting from the top bit follows
    // the written order of the mask.
    std::uint32_t bits = (std::uint32_t(mask[0]) << 24) | (std::uint32_t(mask[1]) << 16) | (std::uint32_t(mask[2]) << 8) | mask[3];
    int ones = 0;
    while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
    std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t(0) << (32 - ones);
    return bits == expected ? ones : -1;
}

std::string prefixText(const windowsapi::MibIpForwardRow2& row)
{
    return dotted(row.DestinationPrefix.Prefix.Ipv4.Addr);
}

} // namespace

// Works backwards from the error text, so it depends on the exact wording after the procedure
// name. For "CreateIpForwardEntry2: unexpected non-zero result: 5010" and the procedure
// "CreateIpForwardEntry2" the result is 5010. The same text with another procedure name gives -1,
// so callers must pass the name of the call that produced the error.
std::int64_t routeStatusCode(const Error& err, const std::string& procedure)
{
    if (!err) return 0;
    const std::string prefix = procedure + ": unexpected non-zero result: ";
    const std::string& text = err.text();
    if (text.rfind(prefix, 0) != 0) return -1;
    std::int64_t code = 0;
    const char* begin = text.data() + prefix.size();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, code);
    // No digits after the prefix, or a number too large for 64 bits, counts as an unknown form.
    // Text after the digits is accepted.
    if (ec != std::errc() || ptr == begin) return -1;
    return code;
}

// Used for adding and for removing, so a stored route leads to the same destination, prefix, next
// hop and interface as when it was added. Each text field is checked in turn and the first bad one
// ends the conversion with an error; no partly filled row gets out.
Result<windowsapi::MibIpForwardRow2> routeToMibIpForwardRow2(const Route& route, std::uint64_t luid)
{
    // Start from the system's default row, since the code below sets only some of its fields.
    auto row = windowsapi::InitializeIpForwardEntry();
    if (row.err) {
        logger::error("routeToMibIpForwardRow2: Failed to initialize route entry", {{"error", row.err}});
        return {{}, Error::wrap("routeToMibIpForwardRow2: failed to initialize route entry", row.err)};
    }
    // r refers into the result itself, so filling it fills what is returned at the end.
    windowsapi::MibIpForwardRow2& r = row.value;
    r.InterfaceLuid = luid;
    std::uint8_t destination[4];
    if (!parseIPv4(route.Destination, destination)) {
        logger::error("routeToMibIpForwardRow2: Invalid destination IP", {{"ip", route.Destination}});
        return {{}, Error::make("routeToMibIpForwardRow2: invalid destination IP: " + route.Destination)};
    }
    r.DestinationPrefix.Prefix.Ipv4.Family = windowsapi::AF_INET_WIN;
    r.DestinationPrefix.Prefix.Ipv4.Port = 0;
    std::memcpy(r.DestinationPrefix.Prefix.Ipv4.Addr, destination, 4);
    std::uint8_t mask[4];
    // A mask with a hole would give prefix 0, a default route; it is refused instead.
    int prefix = parseIPv4(route.Mask, mask) ? prefixOf(mask) : -1;
    if (prefix < 0) {
        logger::error("routeToMibIpForwardRow2: Invalid subnet mask", {{"mask", route.Mask}});
        return {{}, Error::make("routeToMibIpForwardRow2: invalid subnet mask: " + route.Mask)};
    }
    r.DestinationPrefix.PrefixLength = static_cast<std::uint8_t>(prefix);
    // On-link: 0.0.0.0 of the route's own family, as the route table keeps it.
    r.NextHop.Ipv4.Family = windowsapi::AF_INET_WIN;
    // With no gateway the address bytes stay as the initialised row has them, and only the family
    // set above marks the next hop as IPv4.
    if (!route.Gateway.empty()) {
        std::uint8_t gateway[4];
        if (!parseIPv4(route.Gateway, gateway)) {
            logger::error("routeToMibIpForwardRow2: Invalid gateway IP", {{"gateway", route.Gateway}});
            return {{}, Error::make("routeToMibIpForwardRow2: invalid gateway IP: " + route.Gateway)};
        }
        r.NextHop.Ipv4.Family = windowsapi::AF_INET_WIN;
        r.NextHop.Ipv4.Port = 0;
        std::memcpy(r.NextHop.Ipv4.Addr, gateway, 4);
    }
    r.Protocol = windowsapi::MIB_IPPROTO_NETMGMT;
    r.Origin = windowsapi::NlroManual;
    std::uint32_t metric = 0;
    const char* begin = route.Metric.data();
    const char* end = begin + route.Metric.size();
    auto [ptr, ec] = std::from_chars(begin, end, metric);
    // The whole text must be one unsigned 32-bit number. "25" passes; "25x" stops before the end,
    // "-1" and the empty text hold no unsigned number, and "4294967296" is out of range, so all
    // four are refused.
    if (ec != std::errc() || ptr != end || begin == end) {
        Error cause = Error::make("invalid syntax: " + route.Metric);
        logger::error("routeToMibIpForwardRow2: Invalid metric value", {{"metric", route.Metric}, {"error", cause}});
        return {{}, Error::make("routeToMibIpForwardRow2: invalid metric: " + route.Metric)};
    }
    r.Metric = metric;
    return row;
}

// Members are initialised in the order of their declaration, m_routeDb before m_dbPath. The copy
// is therefore taken before the move; with the two declarations swapped, the store would get a
// moved-from path.
routeManager::routeManager(std::string dbPath) : m_routeDb(dbPath), m_dbPath(std::move(dbPath)) { }

// The key must be set before connectRoutes, because saveRoutes writes under whichever key is
// current. It is the LUID in decimal, the form that disconnectRoutes parses back into a number.
Error routeManager::applyRoutes(const std::vector<Route>& routes, std::uint64_t luid)
{
    m_routeDb.setRouteKey(std::to_string(luid));
    Error err = connectRoutes(routes, luid);
    if (err) logger::error("applyRoutes: Failed to connect routes", {{"error", err}, {"ifLUID", luid}});
    return err;
}

// Routes that fail are only logged and counted; an error is returned for the store alone. A caller
// thus cannot take success to mean that every route went in.
Error routeManager::connectRoutes(const std::vector<Route>& routes, std::uint64_t luid)
{
    // Both passes append to this list and it is then saved as a whole, so leftovers of an earlier
    // apply would be recorded under the wrong interface.
    m_successfulRoutes.clear();
    // The store is opened before the table is touched: if it cannot be opened, no route is added
    // that could not be recorded.
    if (Error err = m_routeDb.setup()) {
        logger::error("connectRoutes: Failed to setup database", {{"error", err}, {"dbPath", m_dbPath}});
        return Error::wrap("connectRoutes: failed to setup database", err);
    }
    // Closes the store on every way out of the function, the failed save included. As a local it
    // is destroyed after saveRoutes has run, so the file is still open for the save.
    struct Closer {
        routeDb& db;
        ~Closer()
        {
            if (Error err = db.stop()) logger::error("connectRoutes: Failed to stop database", {{"error", err}});
        }
    } closer{m_routeDb};

    // existing holds the routes refused as already present, failed all other refusals. The retry
    // treats the two differently.
    auto [existing, failed] = addRoutesSequentially(routes, luid);
    std::vector<RouteError> stillFailed = retryRoutes(existing, failed, luid);
    if (!stillFailed.empty()) {
        logger::warn("connectRoutes: Failed to add routes after retry",
                     {{"failedRoutesCount", stillFailed.size()}, {"interface", luid}});
        // At most three failures are logged in detail. With five, three are written out and the
        // omitted count is 2.
        for (std::size_t i = 0; i < stillFailed.size() && i < 3; ++i) {
            const RouteError& f = stillFailed[i];
            logger::debug("connectRoutes: Failed route details", {{"index", i}, {"destination", f.route.Destination}, {"mask", f.route.Mask}, {"errorCode", f.Code}, {"error", f.Err}});
        }
        if (stillFailed.size() > 3)
            logger::debug("connectRoutes: Additional failed routes omitted from log", {{"omittedCount", stillFailed.size() - 3}});
    }
    // The list replaces what was stored for this interface, also when it is empty.
    if (Error err = m_routeDb.saveRoutes(m_successfulRoutes)) {
        logger::error("connectRoutes: Failed to save routes to database", {{"error", err}});
        return Error::wrap("connectRoutes: failed to save routes", err);
    }
    logger::info("connectRoutes: Route connection process completed",
                 {{"successfulRoutes", m_successfulRoutes.size()}, {"failedRoutes", stillFailed.size()}});
    return {};
}

// Sorts every route into one of three places: m_successfulRoutes when it was added, existing when
// the table already had it, failed for the rest. One bad route does not stop those after it.
std::pair<std::vector<Route>, std::vector<RouteError>> routeManager::addRoutesSequentially(const std::vector<Route>& routes,
                                                                                           std::uint64_t luid)
{
    std::vector<Route> existing;
    std::vector<RouteError> failed;
    for (const Route& route : routes) {
        auto row = routeToMibIpForwardRow2(route, luid);
        if (row.err) {
            logger::info("addRoutesSequentially: Failed to convert route to MibIpForwardRow2",
                         {{"destination", route.Destination}, {"mask", route.Mask}, {"error", row.err}});
            // Code 0 here means that no row could be built, not success; the retry looks only for
            // ErrorInvalidParameter and so gives it no special treatment.
            failed.push_back({route, 0, row.err});
            continue;
        }
        Error err = windowsapi::CreateIpForwardEntry2(row.value);
        std::int64_t code = routeStatusCode(err, "CreateIpForwardEntry2");
        if (code == -1)
            logger::warn("addRoutesSequentially: CreateIpForwardEntry2 returned unexpected error format",
                         {{"error", err}, {"scanError", "no status code in the error text"}, {"destination", route.Destination}, {"mask", route.Mask}});
        if (code == 0) {
            m_successfulRoutes.push_back(route);
        } else if (code == ErrorObjectAlreadyExists) {
            // Not recorded yet: retryRoutes decides whether the agent takes over this route.
            existing.push_back(route);
        } else {
            logger::error("addRoutesSequentially: Failed to add route",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"errorCode", code}, {"error", err}});
            failed.push_back({route, code, err});
        }
    }
    return {existing, failed};
}

Error routeManager::getRouteEntries()
{
    m_routeEntries.clear();
    auto table = windowsapi::GetIpForwardTable2();
    if (table.err) {
        logger::error("getRouteEntries: Failed to get routing table", {{"error", table.err}});
        return Error::wrap("getRouteEntries: failed to get routing table", table.err);
    }
    for (const auto& row : table.value) {
        // The Ipv4 part of an address means something only for IPv4 rows, so others are skipped
        // before it is read.
        if (row.DestinationPrefix.Prefix.Family != windowsapi::AF_INET_WIN) continue;
        existingRouteEntry entry;
        entry.ip = prefixText(row);
        entry.prefix = row.DestinationPrefix.PrefixLength;
        entry.nextHop = dotted(row.NextHop.Ipv4.Addr);
        entry.ifLUID = row.InterfaceLuid;
        m_routeEntries[entry.ip].push_back(entry);
    }
    return {};
}

// Looks only in the snapshot, so getRouteEntries must run first and later changes to the table are
// not seen. Prefix length, next hop and interface must all match as well as the destination. The
// metric is not compared: a route that differs only there counts as existing.
bool routeManager::checkRouteRowExists(const windowsapi::MibIpForwardRow2& row) const
{
    const std::string ip = prefixText(row);
    auto it = m_routeEntries.find(ip);
    if (it == m_routeEntries.end()) return false;
    const std::string nextHop = dotted(row.NextHop.Ipv4.Addr);
    for (const auto& entry : it->second) {
        if (entry.ip == ip && entry.prefix == row.DestinationPrefix.PrefixLength && entry.nextHop == nextHop &&
            entry.ifLUID == row.InterfaceLuid)
            return true;
    }
    return false;
}

// The second and last try. Routes reported as existing are checked against the snapshot and then
// overwritten, left alone or created; the failed ones are created again, some with a changed
// metric. Successes are appended to m_successfulRoutes, and what is returned are the routes that
// still failed.
std::vector<RouteError> routeManager::retryRoutes(const std::vector<Route>& existing, const std::vector<RouteError>& failed,
                                                  std::uint64_t luid)
{
    const bool overwrite = settings::Settings::OverwriteRoute();
    if (Error err = getRouteEntries()) {
        logger::error("retryRoutes: Failed to get route entries", {{"error", err}});
        // Without a snapshot nothing is retried. The single entry returned has an empty route and
        // stands for the whole pass, so the caller's failure count is then 1, however many routes
        // were waiting. Routes added in the first pass remain in m_successfulRoutes and are still
        // saved.
        return {RouteError{{}, 0, Error::wrap("retryRoutes: failed to get route entries", err)}};
    }
    std::vector<RouteError> stillFailed;
    const std::size_t before = m_successfulRoutes.size();
    for (const Route& route : existing) {
        auto row = routeToMibIpForwardRow2(route, luid);
        if (row.err) {
            logger::error("retryRoutes: Failed to generate row", {{"destination", route.Destination}, {"mask", route.Mask}, {"error", row.err}});
            stillFailed.push_back({route, 0, row.err});
            continue;
        }
        // A route listed twice also gets here: its first copy was added, its second refused as
        // existing, and the snapshot now shows it on this interface.
        if (checkRouteRowExists(row.value)) {
            if (!overwrite) {
                logger::debug("retryRoutes: Route exists but overwrite not enabled", {{"destination", route.Destination}, {"mask", route.Mask}});
                // Left out of both lists, so it is neither a failure nor recorded by this pass.
                continue;
            }
            logger::info("retryRoutes: Route exists and overwrite flag enabled", {{"destination", route.Destination}, {"mask", route.Mask}});
            auto [code, err] = overwriteRouteEntry(row.value);
            if (code == 0) {
                // Once overwritten, the route is the agent's own and is recorded for removal.
                m_successfulRoutes.push_back(route);
            } else {
                logger::error("retryRoutes: Failed to overwrite existing route",
                              {{"destination", route.Destination}, {"mask", route.Mask}, {"errorCode", code}, {"error", err}});
                stillFailed.push_back({route, code, err});
            }
            continue;
        }
        // The table refused the route as existing but the snapshot has no exact match, for
        // instance because the entry has gone in the meantime, so a plain creation is tried.
        Error err = windowsapi::CreateIpForwardEntry2(row.value);
        std::int64_t code = routeStatusCode(err, "CreateIpForwardEntry2");
        if (code == -1)
            logger::warn("retryRoutes: CreateIpForwardEntry2 returned unexpected error format",
                         {{"error", err}, {"scanError", "no status code in the error text"}, {"destination", route.Destination}, {"mask", route.Mask}});
        if (code == 0) {
            m_successfulRoutes.push_back(route);
        } else {
            logger::error("retryRoutes: Failed to add non-existing route", {{"destination", route.Destination}, {"mask", route.Mask}, {"errorCode", code}});
            stillFailed.push_back({route, code, err});
        }
    }
    for (const RouteError& entry : failed) {
        const Route& route = entry.route;
        auto row = routeToMibIpForwardRow2(route, luid);
        if (row.err) {
            logger::error("retryRoutes: Failed to convert route to MibIpForwardRow2",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"error", row.err}});
            // Keeps the entry of the first pass with its code and error; the failures below report
            // those of the second attempt.
            stillFailed.push_back(entry);
            continue;
        }
        // A row refused as an invalid parameter is tried with a metric 4000 higher, so 5 becomes
        // 4005. After any other code the row goes in unchanged. Only the local row is altered, not
        // the route.
        if (entry.Code == ErrorInvalidParameter) {
            const std::uint32_t raised = row.value.Metric + 4000;
            logger::debug("retryRoutes: Adjusting metric for invalid parameter error",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"oldMetric", row.value.Metric}, {"newMetric", raised}});
            row.value.Metric = raised;
        }
        Error err = windowsapi::CreateIpForwardEntry2(row.value);
        std::int64_t code = routeStatusCode(err, "CreateIpForwardEntry2");
        if (code == -1)
            logger::warn("retryRoutes: CreateIpForwardEntry2 returned unexpected error format",
                         {{"error", err}, {"scanError", "no status code in the error text"}, {"destination", route.Destination}, {"mask", route.Mask}});
        if (code == 0) {
            m_successfulRoutes.push_back(route); // stored with the metric the caller gave
        } else {
            logger::error("retryRoutes: Failed to add route again",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"errorCode", code}, {"error", err}});
            stillFailed.push_back({route, code, err});
        }
    }
    // Subtracting the count from before the loops leaves the successes of this pass: 7 before and
    // 9 after is logged as 2.
    logger::info("retryRoutes: Completed route retry process",
                 {{"successfulRoutes", m_successfulRoutes.size() - before}, {"stillFailedRoutes", stillFailed.size()}});
    return stillFailed;
}

// Replaces a route by deleting it and creating it from the same row, which brings in the new
// metric and the other fields the lookup ignores. The pair holds 0 and no error on success,
// otherwise the code and error of the step that failed.
std::pair<std::int64_t, Error> routeManager::overwriteRouteEntry(const windowsapi::MibIpForwardRow2& row)
{
    const std::string destination = prefixText(row);
    const unsigned prefixLength = row.DestinationPrefix.PrefixLength;
    Error del = windowsapi::DeleteIpForwardEntry2(row);
    std::int64_t code = routeStatusCode(del, "DeleteIpForwardEntry2");
    if (code == -1)
        logger::warn("overwriteRouteEntry: DeleteIpForwardEntry2 returned unexpected error format",
                     {{"error", del}, {"scanError", "no status code in the error text"}, {"destination", destination}, {"prefixLength", prefixLength}});
    // A route already gone is as good as deleted, so both cases go on to the creation. Any other
    // code, -1 included, ends here with nothing created.
    if (code == 0) {
        logger::debug("overwriteRouteEntry: Successfully deleted existing route");
    } else if (code == ErrorNotFound) {
        logger::debug("overwriteRouteEntry: Route not found during deletion, proceeding with creation");
    } else {
        logger::error("overwriteRouteEntry: Failed to delete existing route",
                      {{"destination", destination}, {"prefixLength", prefixLength}, {"errorCode", code}});
        return {code, Error::make("overwriteRouteEntry: failed to delete route", del)};
    }
    Error create = windowsapi::CreateIpForwardEntry2(row);
    code = routeStatusCode(create, "CreateIpForwardEntry2");
    if (code == -1)
        logger::warn("overwriteRouteEntry: CreateIpForwardEntry2 returned unexpected error format",
                     {{"error", create}, {"scanError", "no status code in the error text"}, {"destination", destination}, {"prefixLength", prefixLength}});
    if (code != 0) {
        logger::error("overwriteRouteEntry: Failed to create new route",
                      {{"destination", destination}, {"prefixLength", prefixLength}, {"errorCode", code}, {"error", create}});
        return {code, create};
    }
    return {0, {}};
}

// Needs no list from the caller: the store's keys tell which interfaces have routes, which is why
// it also works after a restart. Trouble with one interface is logged and the others are still
// handled.
Result<RouteRemoval> routeManager::disconnectRoutes()
{
    if (Error err = m_routeDb.setup()) {
        logger::error("disconnectRoutes: Failed to setup database", {{"error", err}, {"dbPath", m_dbPath}});
        return {{}, Error::wrap("disconnectRoutes: failed to setup database", err)};
    }
    struct Closer {
        routeDb& db;
        ~Closer()
        {
            if (Error err = db.stop()) logger::error("disconnectRoutes: Failed to stop database", {{"error", err}});
        }
    } closer{m_routeDb};
    auto keys = m_routeDb.allRouteKeys();
    if (keys.err) {
        logger::error("disconnectRoutes: Failed to get route keys", {{"error", keys.err}});
        return {{}, Error::wrap("disconnectRoutes: failed to get route keys", keys.err)};
    }
    RouteRemoval total;
    for (const std::string& key : keys.value) {
        std::uint64_t luid = 0;
        auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), luid);
        // The whole key must be a decimal number. "12ab" would parse as 12 but stops short of the
        // end, so it is skipped instead of being taken for interface 12.
        if (ec != std::errc() || ptr != key.data() + key.size() || key.empty()) {
            logger::info("disconnectRoutes: Failed to parse LUID from key", {{"key", key}, {"error", "invalid syntax"}});
            continue;
        }
        auto one = disconnectRoutesLUIDBased(luid);
        // After an error both counts are zero, so an interface whose list could not be read adds
        // nothing to the totals and shows only in the log.
        total.failed += one.value.failed;
        if (one.err)
            logger::info("disconnectRoutes: Failed to disconnect routes for LUID", {{"luid", luid}, {"error", one.err}});
        else
            total.deleted += one.value.deleted;
    }
    logger::info("disconnectRoutes: Route disconnection summary",
                 {{"totalDeleted", total.deleted}, {"totalFailed", total.failed}, {"totalKeys", keys.value.size()}});
    return {total, {}};
}

// Takes the interface's list out of the store first, then deletes the routes from the table and
// writes back those that are left. With three routes answering 0, 1168 and 5, deleted is 2, failed
// is 1 and the third route is stored again. The store must already be open, as disconnectRoutes
// sees to.
Result<RouteRemoval> routeManager::disconnectRoutesLUIDBased(std::uint64_t luid)
{
    // deleteRoutes and keepRoutes both work on the current key, so it has to stay the same until
    // the end of this function.
    m_routeDb.setRouteKey(std::to_string(luid));
    auto routes = m_routeDb.deleteRoutes();
    if (routes.err) {
        logger::error("disconnectRoutesLUIDBased: Failed to get routes to delete", {{"error", routes.err}, {"ifLUID", luid}});
        return {{}, Error::wrap("disconnectRoutesLUIDBased: failed to get routes to delete", routes.err)};
    }
    RouteRemoval counts;
    std::vector<Route> kept;
    for (const Route& route : routes.value) {
        auto row = routeToMibIpForwardRow2(route, luid);
        if (row.err) {
            logger::error("disconnectRoutesLUIDBased: Failed to convert route to MibIpForwardRow2",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"error", row.err}});
            ++counts.failed;
            continue;
        }
        Error err = windowsapi::DeleteIpForwardEntry2(row.value);
        std::int64_t code = routeStatusCode(err, "DeleteIpForwardEntry2");
        if (code == -1)
            logger::warn("disconnectRoutesLUIDBased: DeleteIpForwardEntry2 returned unexpected error format",
                         {{"error", err}, {"scanError", "no status code in the error text"}, {"destination", route.Destination}, {"mask", route.Mask}});
        if (code == 0) {
            ++counts.deleted;
        } else if (code == ErrorNotFound) {
            logger::debug("disconnectRoutesLUIDBased: Route not found, considering as deleted");
            // The aim is that the route is not in the table, so a missing one counts as done and
            // is not stored again.
            ++counts.deleted;
        } else {
            logger::error("disconnectRoutesLUIDBased: Failed to delete route",
                          {{"destination", route.Destination}, {"mask", route.Mask}, {"errorCode", code}, {"error", err}});
            ++counts.failed;
            kept.push_back(route);
        }
    }
    // A route still in the table stays recorded, so the next removal tries it again.
    if (!kept.empty()) {
        if (Error err = m_routeDb.keepRoutes(kept))
            logger::error("disconnectRoutesLUIDBased: Failed to keep undeleted routes", {{"error", err}, {"ifLUID", luid}});
    }
    logger::info("disconnectRoutesLUIDBased: Route deletion summary", {{"ifLUID", luid}, {"deleted", counts.deleted}, {"failed", counts.failed}});
    return {counts, {}};
}

} // namespace kyv::agent::sase

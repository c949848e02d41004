/*
 * Records the tunnel's routes in a local key-value store, so that they can be found and removed
 * later. The list is kept as one JSON array under a single key; the store holds just the record,
 * and deleteRoutes hands the routes back to its caller. setup has to open the store first, and
 * until then, or after stop, the operations report a null database. A store that cannot be opened
 * or read is moved aside and replaced with a new one. The mutex guards the database pointer, and
 * the private helpers expect it to be held.
 */
#include "agent/components/sase/RouteDb.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "agent/logger/Logger.h"
#include "platform/host/WinPath.h"

#include <filesystem>

namespace kyv::agent::sase {

std::string encodeRoutes(const std::vector<Route>& routes)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    for (const Route& route : routes) {
        writer.StartObject();
        writer.Key("Destination");
        // The explicit length keeps the whole string, even if it contains a NUL.
        writer.String(route.Destination.c_str(), static_cast<rapidjson::SizeType>(route.Destination.size()));
        writer.Key("Mask");
        writer.String(route.Mask.c_str(), static_cast<rapidjson::SizeType>(route.Mask.size()));
        writer.Key("Metric");
        writer.String(route.Metric.c_str(), static_cast<rapidjson::SizeType>(route.Metric.size()));
        writer.Key("Gateway");
        writer.String(route.Gateway.c_str(), static_cast<rapidjson::SizeType>(route.Gateway.size()));
        writer.EndObject();
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// All or nothing: one bad entry refuses the whole list, so a caller does not act on part of the
// routes.
Result<std::vector<Route>> decodeRoutes(const std::string& text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsArray()) return {{}, Error::make("not a JSON array of routes")};
    std::vector<Route> routes;
    for (const auto& item : doc.GetArray()) {
        if (!item.IsObject()) return {{}, Error::make("a route is not a JSON object")};
        Route route;
        auto member = [&](const char* name, std::string& out) {
            auto it = item.FindMember(name);
            // A missing member is accepted and leaves the field empty; a member that is present
            // but not a string is an error.
            if (it == item.MemberEnd()) return true;
            if (!it->value.IsString()) return false;
            out.assign(it->value.GetString(), it->value.GetStringLength());
            return true;
        };
        if (!member("Destination", route.Destination) || !member("Mask", route.Mask) || !member("Metric", route.Metric) ||
            !member("Gateway", route.Gateway))
            return {{}, Error::make("a route member is not a string")};
        routes.push_back(std::move(route));
    }
    return {routes, {}};
}

Error routeDb::setup()
{
    std::lock_guard lock(m_mu);
    auto opened = db::DB::GetDB(m_path);
    if (opened.err) {
        // If nothing could be moved aside, the first error is returned, as a second attempt would
        // meet the same file. Otherwise the open is tried once more.
        if (!moveAside(opened.err)) return opened.err;
        opened = db::DB::GetDB(m_path);
        if (opened.err) return opened.err;
    }
    m_db = opened.value;
    return {};
}

// A store that cannot be opened or read would leave every later connect's
// routes unrecorded, and so never removed: it is kept beside for diagnosis
// and the next open makes the store afresh. The routes it held are lost.
bool routeDb::moveAside(const Error& cause)
{
    namespace fs = std::filesystem;
    const fs::path file = platform::WinPath::toHost(m_path);
    std::error_code ec;
    // With no regular file at the path there is nothing to set aside, and the caller keeps its
    // original error.
    if (!fs::is_regular_file(file, ec)) return false;
    const fs::path aside = file.string() + kDamagedSuffix;
    // The name beside the store is fixed, so a copy from an earlier failure is replaced and just
    // the latest one remains.
    fs::rename(file, aside, ec);
    if (ec) {
        logger::error("routeDb: the damaged route store could not be moved aside",
                      {{"path", m_path}, {"error", cause}, {"renameError", ec.message()}});
        return false;
    }
    logger::warn("routeDb: the route store could not be opened or read; moved aside, a new one is made",
                 {{"path", m_path}, {"movedTo", platform::WinPath::toWindows(aside.string())}, {"error", cause}});
    return true;
}

Error routeDb::stop()
{
    std::lock_guard lock(m_mu);
    if (!m_db) return {};
    Error err = m_db->TeardownDB();
    // The pointer is dropped even when the teardown fails, so a second stop finds nothing to do
    // and returns success.
    m_db.reset();
    return err;
}

// Needs m_mu held and m_db set. A failed delete is only logged, as there may be no earlier record,
// and saveRoutes goes on to write the new list.
void routeDb::cleanupStaleRoutes()
{
    if (Error err = m_db->DeleteBucketKey(bucketKey, m_routeKey)) {
        logger::debug("cleanupStaleRoutes: nothing to clean", {{"error", err}});
        return;
    }
    logger::info("cleanupStaleRoutes: Complete");
}

// Writes the entire list as one value, so it must be given all the routes to remember and not just
// the new ones. Needs m_mu held and m_db set.
Error routeDb::addRoutes(const std::vector<Route>& routes)
{
    if (Error err = m_db->SetBucketKeyValue(bucketKey, m_routeKey, encodeRoutes(routes)))
        return Error::make("addRoutes: failed to store routes: " + err.text(), err);
    logger::info("addRoutes: Routes added and stored in DB.");
    return {};
}

Error routeDb::saveRoutes(const std::vector<Route>& routes)
{
    std::lock_guard lock(m_mu);
    if (!m_db) return Error::make("addRoutes: failed to store routes: " + db::DB::ErrDatabaseIsNull().text(), db::DB::ErrDatabaseIsNull());
    cleanupStaleRoutes();
    return addRoutes(routes);
}

// Differs from saveRoutes in that the earlier record is not deleted first, so there is no moment
// when the store holds no routes between a delete and a write.
Error routeDb::keepRoutes(const std::vector<Route>& routes)
{
    std::lock_guard lock(m_mu);
    if (!m_db) return db::DB::ErrDatabaseIsNull();
    return addRoutes(routes);
}

// Reads, decodes and only then deletes, so a record that cannot be decoded stays in the store. The
// routes are returned only if the delete succeeds too. Needs m_mu held and m_db set.
Result<std::vector<Route>> routeDb::removeRoutesAndClearDB()
{
    auto value = m_db->GetBucketKeyValue(bucketKey, m_routeKey);
    if (value.err) return {{}, Error::make("removeRoutesAndClearDB: failed to get routes: " + value.err.text(), value.err)};
    std::vector<Route> routes;
    // An empty value counts as no routes and does not go to the decoder, which would refuse it;
    // the key is still deleted.
    if (!value.value.empty()) {
        auto decoded = decodeRoutes(value.value);
        if (decoded.err) return {{}, Error::make("removeRoutesAndClearDB: failed to unmarshal routes: " + decoded.err.text(), decoded.err)};
        routes = std::move(decoded.value);
    }
    // Routes do not outlive the system, so a removal lost in a system crash
    // only has the next removal find them gone; the disconnect need not wait
    // for the disk.
    if (Error err = m_db->DeleteBucketKey(bucketKey, m_routeKey, db::DB::Flush::Later))
        return {{}, Error::make("removeRoutesAndClearDB: failed to delete bucket key: " + err.text(), err)};
    logger::info("removeRoutesAndClearDB: Routes removed and DB cleaned.");
    return {routes, {}};
}

Result<std::vector<Route>> routeDb::deleteRoutes()
{
    std::lock_guard lock(m_mu);
    if (!m_db) return {{}, Error::make("removeRoutesAndClearDB: failed to get routes: " + db::DB::ErrDatabaseIsNull().text(), db::DB::ErrDatabaseIsNull())};
    return removeRoutesAndClearDB();
}

Result<std::vector<std::string>> routeDb::allRouteKeys()
{
    std::shared_ptr<db::DB> store;
    {
        std::lock_guard lock(m_mu);
        // Takes its own reference so that the keys can be read without holding the lock, and the
        // store object stays alive even if stop resets the member meanwhile.
        store = m_db;
    }
    if (!store) return {{}, Error::make("allRouteKeys: fail: " + db::DB::ErrDatabaseIsNull().text(), db::DB::ErrDatabaseIsNull())};
    auto keys = store->GetBucketKeys(bucketKey);
    // A store not made yet has no bucket; any other failure is a store that cannot be read.
    if (keys.err && !keys.err.is(db::DB::ErrBucketNotFound())) {
        std::lock_guard lock(m_mu);
        // The lock was released during the read, so another thread may have stopped or replaced
        // the store. Only the store that failed is torn down, not a newer one.
        if (m_db == store) {
            m_db->TeardownDB();
            m_db.reset();
            // Drops the local reference as well, so that this call no longer holds the store when
            // its file is renamed.
            store.reset();
            if (moveAside(keys.err)) {
                auto opened = db::DB::GetDB(m_path);
                // If the move or the reopening fails, m_db stays null and later calls report a
                // null database until setup succeeds.
                if (!opened.err) m_db = opened.value;
            }
        }
    }
    // The read error is returned even when a new store was made, so the caller learns that the old
    // keys are lost; the next call reads the new store. A missing bucket is returned as an error
    // too.
    if (keys.err) return {{}, Error::make("allRouteKeys: fail: " + keys.err.text(), keys.err)};
    return keys;
}

// Gives other data a place in the same store, under the same lock and null check as the routes.
// The bucket is the caller's choice, so it should not reuse bucketKey, whose keys allRouteKeys
// lists as route keys.
Result<std::string> routeDb::readValue(const std::string& bucket, const std::string& key)
{
    std::lock_guard lock(m_mu);
    if (!m_db) return {{}, db::DB::ErrDatabaseIsNull()};
    return m_db->GetBucketKeyValue(bucket, key);
}

Error routeDb::writeValue(const std::string& bucket, const std::string& key, const std::string& value)
{
    std::lock_guard lock(m_mu);
    if (!m_db) return db::DB::ErrDatabaseIsNull();
    return m_db->SetBucketKeyValue(bucket, key, value);
}

Error routeDb::deleteValue(const std::string& bucket, const std::string& key)
{
    std::lock_guard lock(m_mu);
    if (!m_db) return db::DB::ErrDatabaseIsNull();
    // Unlike the route removal above, this leaves the flush mode at its default.
    return m_db->DeleteBucketKey(bucket, key);
}

} // namespace kyv::agent::sase

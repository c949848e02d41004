/*
 * Checks how routeManager puts routes into the host's table, records them in the route store, and
 * removes them again. applyRoutes writes the routes it added as one JSON list under the
 * interface's LUID, and disconnectRoutes works from that record, so a different manager or process
 * can clean up. The tests read the table through tunnelhost and the store through LMDB's dump
 * tool, independently of the manager. Refused additions, failing deletions and a damaged store
 * file are provoked on purpose to see what stays recorded.
 */
#include <gtest/gtest.h>

#include "SaseFixture.h"
#include "TunnelHost.h"
#include "agent/components/sase/RouteManager.h"
#include "agent/db/DB.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "platform/net/IpHelper.h"
#include "platform/host/WinPath.h"
#include "platform/sim/dll/SystemLibraryFaults.h"
#include "support/HelperProcess.h"
#include "support/ShellOutput.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace kyv::agent;
using namespace kyv::agent::sase;
using kyv::platform::IpHelper;
using kyv::platform::NetState;
using kyv::platform::SystemLibraryFaults;

namespace {

class RouteManagerTest : public SaseFixture {
protected:
    void SetUp() override
    {
        SaseFixture::SetUp();
        lan = tunnelhost::physical("Ethernet", 25, "198.18.1");
    }

    // The store's keys and values as LMDB's own dump tool prints them.
    std::map<std::string, std::string> stored()
    {
        int status = -1;
        const auto file = kyv::platform::WinPath::toHost(globalconsts::kRouteDb);
        // The -n option takes the store as a plain file instead of a directory, -p prints readable
        // characters as they are, and -s selects the one named database.
        std::istringstream dump(shellOutput("mdb_dump -n -p -s " + std::string(routeDb::bucketKey) + " '" + file.string() + "'", &status));
        EXPECT_EQ(status, 0);
        std::map<std::string, std::string> out;
        std::string line, key;
        // A dump is a header up to HEADER=END, then data lines that start with a space, keys and
        // values in turn, up to DATA=END. The lines " 42" and " []" thus become out["42"] = "[]",
        // with substr(1) cutting the leading space.
        bool data = false, isKey = true;
        while (std::getline(dump, line)) {
            if (line == "HEADER=END") {
                data = true;
            } else if (line == "DATA=END") {
                data = false;
            } else if (data && !line.empty() && line[0] == ' ') {
                if (isKey) key = line.substr(1);
                else out[key] = line.substr(1);
                isKey = !isKey;
            }
        }
        return out;
    }

    // Builds a route through a gateway in lan's own network. Metric and mask are strings, as Route
    // carries them; the default mask is a /24.
    Route exception(const std::string& destination, const std::string& mask = "255.255.255.0")
    {
        return {destination, mask, "250", "198.18.1.1"};
    }

    kyv::platform::NetInterface lan;
};

} // namespace

// Run as a second process of the same root (HelperProcess).
TEST(RouteManagerHelper, DISABLED_Disconnect)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        // A fresh manager for each request knows nothing from memory and can find the routes only
        // through the store.
        routeManager manager(globalconsts::kRouteDb);
        auto removed = manager.disconnectRoutes();
        std::cout << "reply "
                  << (removed.err ? removed.err.text()
                                  : "deleted " + std::to_string(removed.value.deleted) + " failed " + std::to_string(removed.value.failed))
                  << std::endl;
    }
}

TEST_F(RouteManagerTest, RecordsTheAddedRoutesInOrderAndAnotherManagerRemovesThem)
{
    routeManager manager(globalconsts::kRouteDb);
    // The destinations are deliberately unsorted (4, 2, 3), so a store that sorted them would fail
    // the comparison below.
    std::vector<Route> routes = {exception("198.19.4.0"), exception("198.19.2.0"), exception("198.19.3.7", "255.255.255.255")};
    ASSERT_FALSE(manager.applyRoutes(routes, lan.luid));

    auto store = stored();
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store.begin()->first, std::to_string(lan.luid));
    // The whole text is compared, so field names, their order and the order of the routes are all
    // fixed here.
    EXPECT_EQ(store.begin()->second,
              R"([{"Destination":"198.19.4.0","Mask":"255.255.255.0","Metric":"250","Gateway":"198.18.1.1"},)"
              R"({"Destination":"198.19.2.0","Mask":"255.255.255.0","Metric":"250","Gateway":"198.18.1.1"},)"
              R"({"Destination":"198.19.3.7","Mask":"255.255.255.255","Metric":"250","Gateway":"198.18.1.1"}])");
    auto added = tunnelhost::route("198.19.3.7", 32);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->metric, 250u);
    EXPECT_EQ(added->ifIndex, lan.index);

    // As after a restart: another agent process finds them through the store.
    HelperProcess later("RouteManagerHelper.DISABLED_Disconnect");
    EXPECT_EQ(later.send("disconnect"), "deleted 3 failed 0");
    EXPECT_FALSE(tunnelhost::route("198.19.4.0", 24));
    EXPECT_FALSE(tunnelhost::route("198.19.3.7", 32));
    // The LUID's key is gone altogether, not left behind with an empty list.
    EXPECT_TRUE(stored().empty());
}

TEST_F(RouteManagerTest, RetriesARefusedRouteAtARaisedMetricAndStoresTheGivenOne)
{
    NetState::setFault(IpHelper::kFaultRouteInvalidParameter, 1);
    routeManager manager(globalconsts::kRouteDb);
    ASSERT_FALSE(manager.applyRoutes({exception("198.19.5.0")}, lan.luid));
    auto added = tunnelhost::route("198.19.5.0", 24);
    ASSERT_TRUE(added);
    // The given metric 250 was refused once and the retry used 4250, so it was raised by 4000.
    EXPECT_EQ(added->metric, 4250u);
    EXPECT_NE(stored().begin()->second.find(R"("Metric":"250")"), std::string::npos);
}

TEST_F(RouteManagerTest, AnIdenticalRouteIsRecreatedOnlyWithOverwrite)
{
    // With "0" the standing route is left alone and not recorded as the manager's own; with "1" it
    // is replaced and recorded, and so removed on disconnect.
    struct Case {
        const char* overwrite;
        bool recorded;
    } cases[] = {{"0", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overwrite);
        tunnelhost::setting("overwriteRoute", c.overwrite);
        routeManager first(globalconsts::kRouteDb);
        ASSERT_FALSE(first.applyRoutes({exception("198.19.6.0")}, lan.luid));
        // Forget the first apply's record: the route now stands as someone else's.
        ASSERT_FALSE(first.store().setup());
        // deleteRoutes takes no key, so the key has to be chosen first.
        first.store().setRouteKey(std::to_string(lan.luid));
        ASSERT_FALSE(first.store().deleteRoutes().err);
        first.store().stop();
        // Destination, mask and gateway are the same before and after, so only the row's id shows
        // whether the route was made anew.
        const int64_t before = tunnelhost::route("198.19.6.0", 24)->id;

        routeManager manager(globalconsts::kRouteDb);
        ASSERT_FALSE(manager.applyRoutes({exception("198.19.6.0")}, lan.luid));
        auto now = tunnelhost::route("198.19.6.0", 24);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->id != before, c.recorded);
        // A route left alone still leads to a record, but one with an empty list.
        EXPECT_EQ(stored()[std::to_string(lan.luid)] != "[]", c.recorded);

        ASSERT_FALSE(manager.disconnectRoutes().err);
        // Disconnect removes just what was recorded: the route that was left alone must survive
        // it.
        EXPECT_EQ(tunnelhost::route("198.19.6.0", 24).has_value(), !c.recorded);
        // Clears the surviving route by hand, or the next case would start with it already in the
        // table.
        if (!c.recorded) {
            kyv::platform::HostState::of(NetState::kTables).transaction([&](kyv::platform::HostState::Tx& tx) { NetState::deleteRoute(tx, now->id); });
        }
    }
}

TEST_F(RouteManagerTest, RefusesRowsItCannotBuild)
{
    struct Case {
        Route route;
        const char* error;
    } cases[] = {
        // A mask with a hole would otherwise become prefix 0: a default route.
        {{"198.19.7.0", "255.0.255.0", "250", "198.18.1.1"}, "routeToMibIpForwardRow2: invalid subnet mask: 255.0.255.0"},
        {{"fd00::1", "255.255.255.0", "250", ""}, "routeToMibIpForwardRow2: invalid destination IP: fd00::1"},
        {{"198.19.7.0", "255.255.255.0", "25x", ""}, "routeToMibIpForwardRow2: invalid metric: 25x"},
        {{"198.19.7.0", "255.255.255.0", "250", "gw"}, "routeToMibIpForwardRow2: invalid gateway IP: gw"},
    };
    for (const auto& c : cases) {
        auto row = routeToMibIpForwardRow2(c.route, lan.luid);
        EXPECT_EQ(row.err.text(), c.error);
    }
    // An IPv4 address in its IPv6-mapped form is accepted as IPv4, unlike fd00::1 above, and gets
    // an IPv4 prefix length.
    auto mapped = routeToMibIpForwardRow2({"::ffff:198.19.7.1", "255.255.255.255", "5", ""}, lan.luid);
    ASSERT_FALSE(mapped.err) << mapped.err.text();
    EXPECT_EQ(mapped.value.DestinationPrefix.PrefixLength, 32);

    const auto before = tunnelhost::routes().size();
    routeManager manager(globalconsts::kRouteDb);
    // A route that cannot be built does not fail the whole apply: it is skipped, the table keeps
    // its size, and an empty list is stored.
    ASSERT_FALSE(manager.applyRoutes({cases[0].route}, lan.luid));
    EXPECT_EQ(tunnelhost::routes().size(), before);
    EXPECT_EQ(stored()[std::to_string(lan.luid)], "[]");
}

TEST_F(RouteManagerTest, RemovalKeepsWhatItCouldNotDeleteAndKeysThatAreNoLuid)
{
    routeManager manager(globalconsts::kRouteDb);
    ASSERT_FALSE(manager.applyRoutes({exception("198.19.8.0"), exception("198.19.9.0")}, lan.luid));
    {
        auto db = db::DB::GetDB(globalconsts::kRouteDb);
        // Written straight through the database layer, because applyRoutes uses a LUID as its key.
        ASSERT_FALSE(db.value->SetBucketKeyValue(routeDb::bucketKey, "not-a-luid", "[]"));
        db.value->TeardownDB();
    }
    // Someone else already removed one route: it counts as deleted.
    kyv::platform::HostState::of(NetState::kTables).transaction([&](kyv::platform::HostState::Tx& tx) { NetState::deleteRoute(tx, tunnelhost::route("198.19.8.0", 24)->id); });

    // Makes each deletion fail until clear() is called, including that of the route which is
    // already gone, hence failed is 2.
    SystemLibraryFaults::fail("DeleteIpForwardEntry2", 5);
    auto refused = manager.disconnectRoutes();
    SystemLibraryFaults::clear();
    // Failed deletions are only counted; the call as a whole still reports no error.
    ASSERT_FALSE(refused.err);
    EXPECT_EQ(refused.value.failed, 2);
    auto store = stored();
    EXPECT_EQ(store.count("not-a-luid"), 1u);
    EXPECT_EQ(store.count(std::to_string(lan.luid)), 1u) << "an undeleted route stays recorded";

    auto removed = manager.disconnectRoutes();
    ASSERT_FALSE(removed.err);
    // One route is really deleted and the other was gone beforehand, which makes 2.
    EXPECT_EQ(removed.value.deleted, 2);
    EXPECT_FALSE(tunnelhost::route("198.19.9.0", 24));
    store = stored();
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.count("not-a-luid"), 1u);
    // The unreadable key is skipped but kept, so each of the two disconnects logs it once.
    EXPECT_EQ(log.count("disconnectRoutes: Failed to parse LUID from key"), 2);
}

// A store file that is not a store (a crash mid-write, a disk fault) is kept
// beside for diagnosis and made afresh, so the next routes are recorded and
// removed again.
TEST_F(RouteManagerTest, ADamagedStoreIsMovedAsideAndMadeAfresh)
{
    const auto file = kyv::platform::WinPath::toHost(globalconsts::kRouteDb);
    // No manager has run yet in this test, so the store's directory may not exist.
    std::filesystem::create_directories(file.parent_path());
    const std::string damage(16384, 'x');
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the manager opens it.
    std::ofstream(file, std::ios::binary) << damage;

    routeManager manager(globalconsts::kRouteDb);
    ASSERT_FALSE(manager.applyRoutes({exception("198.19.7.0")}, lan.luid));
    EXPECT_EQ(log.count("routeDb: the route store could not be opened or read; moved aside, a new one is made"), 1);
    EXPECT_EQ(log.count(std::string("kyvagentv2route.db") + routeDb::kDamagedSuffix), 1);
    std::ifstream aside(file.string() + routeDb::kDamagedSuffix, std::ios::binary);
    // The file set aside must hold exactly the damaged bytes, or it would be useless for
    // diagnosis.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damage);
    EXPECT_EQ(stored().size(), 1u);

    auto removed = manager.disconnectRoutes();
    ASSERT_FALSE(removed.err) << removed.err.text();
    EXPECT_EQ(removed.value.deleted, 1u);
    EXPECT_FALSE(tunnelhost::route("198.19.7.0", 24));
    // Still 1 after the disconnect: the new store opened normally and was not moved aside in its
    // turn.
    EXPECT_EQ(log.count("moved aside, a new one is made"), 1);
}

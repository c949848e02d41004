/*
 * Exercises KYVDatabase on real SQLite files in a simulated root, for both of its kinds, routes
 * and settings. Values go in through the class and are checked through it, through the sqlite3
 * command line tool as an independent reader, and through the log text captured from standard
 * output and standard error. The later tests cover operations on the wrong kind and files that
 * cannot be opened, where reads must still give the caller's default.
 */
#include "core/server/KYVDatabase.h"

#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"
#include "TestCommands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using kyv::platform::WinPath;

namespace {

std::string sqlite(const char* windowsFile, const std::string& sql)
{
    // The SQL stands in double quotes for the shell, so it may hold single quotes but no double
    // ones. Error text is merged into the output and shows up in a failed comparison.
    return commandOutput("sqlite3 '" + WinPath::toHost(windowsFile).string() + "' \"" + sql + "\" 2>&1");
}

TEST(KYVDatabase, CreatesTheFolderAndBothFilesWithTheirSchema)
{
    SimRootGuard root;
    // SQLite creates a missing file but not a missing folder, so the class has to make the folder
    // itself.
    std::filesystem::remove_all(WinPath::toHost(KYVDatabase::kFolder));
    {
        KYVDatabase routes(Routes);
        KYVDatabase settings(Settings);
        EXPECT_TRUE(routes.isOpen());
        EXPECT_TRUE(settings.isOpen());
    }
    const std::string routeSchema = sqlite(KYVDatabase::kRoutesFile, ".schema");
    EXPECT_NE(routeSchema.find("ROUTE_DATA(IP TEXT PRIMARY KEY, MASK TEXT, GATEWAY TEXT)"), std::string::npos)
        << routeSchema;
    EXPECT_NE(routeSchema.find("ZEROTRUST_DATA(ADDRESS TEXT PRIMARY KEY, INTERFACEINDEX TEXT, METRIC TEXT)"),
              std::string::npos)
        << routeSchema;
    const std::string settingSchema = sqlite(KYVDatabase::kSettingsFile, ".schema");
    EXPECT_NE(settingSchema.find("SETTING (NAME TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL)"), std::string::npos)
        << settingSchema;
}

TEST(KYVDatabase, SettingsReplaceByNameAndFallBackToTheDefault)
{
    SimRootGuard root;
    {
        KYVDatabase settings(Settings);
        testing::internal::CaptureStdout();
        EXPECT_EQ(settings.getSetting("fileScan", "0"), "0");
        std::fflush(stdout);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("No value in settings database for fileScan using default: 0"),
                  std::string::npos);
        settings.setSetting("fileScan", "1");
        settings.setSetting("fileScan", "2");
        // The value holds both kinds of quotes and must come back unchanged; the apostrophe would
        // end a string literal if it were pasted into the SQL.
        settings.setSetting("subscription", "{\"a\":\"it's\"}");
        EXPECT_EQ(settings.getSetting("fileScan", "0"), "2");
        EXPECT_EQ(settings.getSetting("subscription", ""), "{\"a\":\"it's\"}");
        EXPECT_EQ(settings.getSetting("missing", "dflt"), "dflt");
    }
    // Values outlive the object, and another reader sees them.
    EXPECT_EQ(sqlite(KYVDatabase::kSettingsFile, "SELECT COUNT(*) FROM SETTING WHERE NAME='fileScan';"), "1\n");
    KYVDatabase again(Settings);
    EXPECT_EQ(again.getSetting("fileScan", "0"), "2");
}

TEST(KYVDatabase, UninstallKeyNeverReachesTheLog)
{
    SimRootGuard root;
    KYVDatabase settings(Settings);
    testing::internal::CaptureStdout();
    settings.setSetting("uninstallKey", "s3cret-key");
    // The second setting is the counter-check: its value does appear, so the missing key is due to
    // its name and not to an empty capture.
    settings.setSetting("eventLog", "visible-value");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("s3cret-key"), std::string::npos) << out;
    EXPECT_NE(out.find("Adding setting uninstallKey to database"), std::string::npos) << out;
    EXPECT_NE(out.find("visible-value"), std::string::npos) << out;
    // Hiding the value concerns the log alone; the stored value is complete.
    EXPECT_EQ(settings.getSetting("uninstallKey", ""), "s3cret-key");
}

TEST(KYVDatabase, RoutesReplaceByAddressAndWipeEmptiesBothTables)
{
    SimRootGuard root;
    KYVDatabase routes(Routes);
    EXPECT_TRUE(routes.readRoutes().empty());
    routes.addRoute({"10.0.0.0", "255.0.0.0", "net_gateway"});
    // The address is the primary key, so this route replaces the one before although its mask
    // differs: three additions leave two rows.
    routes.addRoute({"10.0.0.0", "255.255.0.0", "ipsec"});
    routes.addRoute({"192.168.5.0", "255.255.255.0", "10.8.0.1"});
    const auto stored = routes.readRoutes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].ip, "10.0.0.0");
    EXPECT_EQ(stored[0].mask, "255.255.0.0");
    EXPECT_EQ(stored[0].gateway, "ipsec");
    EXPECT_EQ(routes.readRoutes().size(), 2u);   // the statement was reset

    // The row is inserted with the tool, so that wiping has something to remove from the second
    // table as well.
    sqlite(KYVDatabase::kRoutesFile, "INSERT INTO ZEROTRUST_DATA VALUES ('1.2.3.4','7','5');");
    routes.wipeRoutes();
    EXPECT_TRUE(routes.readRoutes().empty());
    EXPECT_EQ(sqlite(KYVDatabase::kRoutesFile, "SELECT COUNT(*) FROM ZEROTRUST_DATA;"), "0\n");
}

TEST(KYVDatabase, WrongKindOperationsTakeTheirOwnPaths)
{
    SimRootGuard root;
    KYVDatabase routes(Routes);
    KYVDatabase settings(Settings);
    testing::internal::CaptureStdout();
    routes.setSetting("a", "b");
    EXPECT_EQ(routes.getSetting("a", "d"), "d");
    settings.addRoute({"1.0.0.0", "255.0.0.0", "x"});
    EXPECT_TRUE(settings.readRoutes().empty());
    settings.wipeRoutes();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Tried to add setting data to non settings database"), std::string::npos);
    EXPECT_NE(out.find("Tried to get setting from non settings database"), std::string::npos);
    EXPECT_NE(out.find("Tried to add route data to non routes database"), std::string::npos);
    EXPECT_NE(out.find("Tried to get routes from non routes database"), std::string::npos);
    // Wiping a settings database must stop before it logs or touches anything; the table list
    // below shows that no route table was created either.
    EXPECT_EQ(out.find("Clearing routes"), std::string::npos);
    EXPECT_EQ(sqlite(KYVDatabase::kSettingsFile, ".tables"), "SETTING\n");
}

TEST(KYVDatabase, UnopenableFileTriesFourTimesThenServesDefaults)
{
    SimRootGuard root;
    std::filesystem::create_directories(WinPath::toHost(KYVDatabase::kSettingsFile));   // a folder in its place
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KYVDatabase settings(Settings);
    std::fflush(nullptr);
    // The text is not needed, but the capture has to be ended.
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(settings.isOpen());
    size_t retries = 0;
    // Stepping one past each match keeps find from returning the same message again. Four tries
    // give three messages, one for each try after the first.
    for (size_t at = 0; (at = errors.find("Unable to open database, trying again", at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(retries, 3u) << errors;
    EXPECT_EQ(settings.getSetting("x", "fallback"), "fallback");
    // Writing without an open database must return quietly; there is nothing to check beyond that.
    settings.setSetting("x", "y");
}

TEST(KYVDatabase, FolderOtherAccountsMayChangeIsNotUsed)
{
    SimRootGuard root;
    // Opens the folder to group and others. The class must then refuse before SQLite creates the
    // file, which is why its absence is checked too.
    std::filesystem::permissions(WinPath::toHost(KYVDatabase::kFolder), std::filesystem::perms::all);
    KYVDatabase settings(Settings);
    EXPECT_FALSE(settings.isOpen());
    EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(KYVDatabase::kSettingsFile)));
    EXPECT_EQ(settings.getSetting("x", "d"), "d");
}

} // namespace

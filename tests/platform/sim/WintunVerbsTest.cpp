/*
 * Drives the wintun verbs of kyvsim through their exit codes and printed text, and checks the
 * outcome in the same root through WintunStore. The steps build on one another: the adapter seeded
 * first is what the duplicate checks collide with, and the later counts of two and one rest on the
 * adds and the removal before them. Exit code 0 means done, 1 a refused operation and 2 a wrong
 * command line.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/wintun/WintunStore.h"

#include <gtest/gtest.h>

using kyv::platform::WintunStore;

// The Wintun adapters of the root as the library keeps them: seeded, shown,
// refused with the library's 183 when taken, removed, and the creation fault.
TEST(WintunVerbs, SeedShowAndRemoveAdaptersAndArmTheCreationFault)
{
    SimRootGuard root;
    int status = -1;
    const std::string guid = "{5a0b1c2d-0000-4000-8000-000000000038}";
    EXPECT_EQ(runKyvsim({"wintun", "add", "KYV", "KYV Adapter", "--guid", guid}, &status),
              "{5A0B1C2D-0000-4000-8000-000000000038}\n");
    EXPECT_EQ(status, 0);
    const auto adapter = WintunStore::findByName("KYV", "KYV Adapter");
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->guid, "{5A0B1C2D-0000-4000-8000-000000000038}");
    EXPECT_EQ(runKyvsim({"wintun", "list"}), "\"KYV\" \"KYV Adapter\" {5A0B1C2D-0000-4000-8000-000000000038} " + std::to_string(adapter->ifIndex) + " wtun5a0b1c2d\n");
    EXPECT_NE(runKyvsim({"adapter", "list"}).find("\"KYV Adapter\" \"KYV Tunnel\""), std::string::npos);

    // A name or a GUID another adapter has: the library's 183.
    for (const std::vector<std::string>& taken : std::vector<std::vector<std::string>>{
             {"wintun", "add", "KYV", "kyv adapter"}, {"wintun", "add", "KYV", "KYV Adapter 2", "--guid", guid}}) {
        // The first case differs from the seeded name in letter case alone, so names are compared
        // without regard to case.
        runKyvsim(taken, &status);
        EXPECT_EQ(status, 1) << taken[3];
    }
    const std::string second = runKyvsim({"wintun", "add", "KYV", "KYV Adapter 2"}, &status);
    EXPECT_EQ(status, 0);
    // A GUID in braces has 38 characters, and the line end makes 39.
    EXPECT_EQ(second.size(), 39u) << second;
    // Index 15 is the first digit of the third group, the version digit: without --guid the new
    // GUID is a version 4 one.
    EXPECT_EQ(second[15], '4') << second;
    EXPECT_EQ(WintunStore::all().size(), 2u);

    runKyvsim({"wintun", "del", "KYV", "KYV Adapter 2"}, &status);
    EXPECT_EQ(status, 0);
    runKyvsim({"wintun", "del", "KYV", "KYV Adapter 2"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(WintunStore::all().size(), 1u);

    runKyvsim({"wintun", "fault", "create", "5"}, &status);
    EXPECT_EQ(status, 0);
    runKyvsim({"wintun", "add", "KYV", "KYV Adapter 3"}, &status);
    EXPECT_EQ(status, 1);
    runKyvsim({"wintun", "fault", "clear"}, &status);
    EXPECT_EQ(status, 0);
    // The same add succeeds now, so the faulted one left no adapter holding the name.
    runKyvsim({"wintun", "add", "KYV", "KYV Adapter 3"}, &status);
    EXPECT_EQ(status, 0);

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"wintun"}, {"wintun", "add", "KYV", "X", "--guid", "5a0b"}, {"wintun", "fault", "create"}, {"wintun", "lst"}}) {
        runKyvsim(args, &status);
        EXPECT_EQ(status, 2) << args.back();
    }
}

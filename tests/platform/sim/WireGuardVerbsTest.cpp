/*
 * Checks that what kyvsim sets in the root is seen through WireGuardStore in this process, and
 * that a size the store records here is printed by kyvsim. SimRootGuard comes first, since both
 * sides meet in its root.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/wireguard/WireGuardStore.h"

#include <gtest/gtest.h>

using kyv::platform::WireGuardStore;

TEST(WireGuardVerbs, SetFaultsAndSwitchesForEveryProcessOfTheRoot)
{
    SimRootGuard root;
    int status = -1;
    runKyvsim({"wireguard", "fault", "luid-zero", "2"}, &status);
    EXPECT_EQ(status, 0);
    runKyvsim({"wireguard", "backed", "1"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WireGuardStore::backed());
    // Armed with 2, the fault counts down as it is taken: it yields 2, then 1, then no value.
    EXPECT_EQ(WireGuardStore::takeFault(WireGuardStore::kFaultLuidZero), 2u);
    EXPECT_EQ(WireGuardStore::takeFault(WireGuardStore::kFaultLuidZero), 1u);
    EXPECT_FALSE(WireGuardStore::takeFault(WireGuardStore::kFaultLuidZero));

    WireGuardStore::recordConfigSize(288);
    EXPECT_EQ(runKyvsim({"wireguard", "sizes"}), "288\n");
    // Clearing drops the recorded sizes, so the list prints nothing, not even an empty line.
    runKyvsim({"wireguard", "clear"}, &status);
    EXPECT_EQ(runKyvsim({"wireguard", "sizes"}), "");

    // A fault it does not know, or a form it does not take, fails loudly.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"wireguard", "fault", "luid-zer0"}, {"wireguard", "backed", "yes"}, {"wireguard"}}) {
        runKyvsim(args, &status);
        EXPECT_NE(status, 0) << args.back();
    }
    runKyvsim({"wireguard", "backed", "0"});
    EXPECT_FALSE(WireGuardStore::backed());
}

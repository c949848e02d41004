/*
 * Drives the cleanup loop against the simulated firewall, filter engine and registry. The sleep is
 * replaced by a callback that may change the simulated state and whose answer steers the loop:
 * false lets it go on, true ends it. The first test runs a table of starting states through the
 * loop and checks the number of sleeps, the recorded value and that no rule or filter remains; the
 * second ends the loop in its first sleep.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/LegacyFilterCleanup.h"
#include "platform/sim/filtering/FirewallFaults.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kyv::platform;

std::string recorded()
{
    return runKyvsim({"reg", "get", "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", "legacyFiltersRemoved"});
}

TEST(LegacyFilterCleanupTest, OnlyASuccessfulFirstRemovalIsRecorded)
{
    struct Case {
        const char* name;
        // Run before the thread: what the older version left behind.
        std::function<void()> arrange;
        // Run at each sleep, numbered from 1.
        std::function<void(int)> atSleep;
        int sleeps;
        bool recorded;
    };
    const Case cases[] = {
        {"nothing left", [] {}, [](int) {}, 1, true},
        // The first removal finds them, the one right after finds nothing.
        {"rule and filter left",
         [] {
             runKyvsim({"firewall", "add", "KYVNotifications"});
             runKyvsim({"wfp", "add", "--layer", "ALE_AUTH_RECV_ACCEPT_V4", "--name", "KYVNotifications", "--action",
                        "permit", "--weight", "3", "--persistent"});
         },
         [](int) {}, 1, false},
        {"rules unreadable until the second sleep",
         [] { FirewallFaults::set(FirewallOperation::GetRules, static_cast<int32_t>(0x80070005)); },
         [](int sleep) {
             if (sleep == 2)
                 FirewallFaults::clear();
         },
         2, false},
    };
    for (const Case& c : cases) {
        // One guard per case: the first case records the value, and the later ones must start
        // without it.
        SimRootGuard root;
        c.arrange();
        int sleeps = 0;
        LegacyFilterCleanup::removeLegacyFiltersThread([&](std::chrono::seconds length) {
            EXPECT_EQ(length, std::chrono::seconds(60)) << c.name;
            c.atSleep(++sleeps);
            return false;
        });
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
        EXPECT_EQ(recorded(), c.recorded ? "1\n" : "") << c.name;
        EXPECT_EQ(runKyvsim({"firewall", "list"}), "") << c.name;
        EXPECT_EQ(runKyvsim({"wfp", "list"}), "") << c.name;
        // Keeps a fault from reaching the next case if the loop ended before its second sleep.
        FirewallFaults::clear();
    }
}

TEST(LegacyFilterCleanupTest, EndsWithoutRemovingWhenTheServiceStopsDuringTheFirstWait)
{
    SimRootGuard root;
    runKyvsim({"firewall", "add", "KYVNotifications"});
    LegacyFilterCleanup::removeLegacyFiltersThread([](std::chrono::seconds) { return true; });
    EXPECT_NE(runKyvsim({"firewall", "list"}), "");
    EXPECT_EQ(recorded(), "");
}

} // namespace

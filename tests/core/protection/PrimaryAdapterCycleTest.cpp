#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/PrimaryAdapterCycle.h"
#include "platform/host/HostState.h"
#include "platform/net/NetState.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace kyv::platform;

namespace {

// Compared whole with the journaled command lines, so quotes and spaces count; kEnable also serves
// as a script pattern.
const char* const kDisable = "netsh interface set interface name = \"Ethernet\" admin=disable";
const char* const kEnable = "netsh interface set interface name = \"Ethernet\" admin=enable";

// The lines keep the journal's order, so comparing the whole vector also proves that the disable
// came before the enable.
std::vector<std::string> netshRuns()
{
    std::vector<std::string> lines;
    for (const auto& run : StandinCommands::journal("netsh"))
        lines.push_back(run.commandLine);
    return lines;
}

// The name must belong to an existing adapter, as the found entry is read directly. The tests meet
// 1 for up and 2 for down.
uint32_t status(const std::string& name)
{
    uint32_t value = 0;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { value = NetState::findInterface(tx, name)->operStatus; });
    return value;
}

class PrimaryAdapterCycleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Starts at -1 so that a run which never sets the code fails the assertion.
        int code = -1;
        runKyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
                   "192.168.1.20/24", "--gateway", "192.168.1.1"},
                  &code);
        ASSERT_EQ(code, 0);
        // Ties the default route to interface 7, the index given to Ethernet above; the two must
        // change together.
        runKyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"}, &code);
        ASSERT_EQ(code, 0);
        // The status check sees each step of the adapter.
        hooks.isAdapterNotDown = [this](const std::string& name, bool& failed) {
            // The real check still decides; its answer is only recorded, so the size of seen is
            // the number of checks made.
            const bool notDown = PrimaryAdapterCycle::defaultIsAdapterNotDown(name, failed);
            seen.push_back(notDown);
            return notDown;
        };
        // Waits are added up instead of slept, so a test can go through all the rounds at once.
        hooks.sleep = [this](std::chrono::milliseconds length) { slept += length; };
        // Reads the member at each call, so a test can flip badRoutes after SetUp.
        hooks.removeBadTestNetRoutes = [this] { return badRoutes; };
    }

    SimRootGuard m_root;
    PrimaryAdapterCycle::Hooks hooks;
    std::vector<bool> seen;
    std::chrono::milliseconds slept{0};
    bool badRoutes = false;
};

} // namespace

TEST_F(PrimaryAdapterCycleTest, TheSettingCyclesTheDefaultRoutesAdapterByItsFriendlyName)
{
    ConsoleLogCapture log;
    PrimaryAdapterCycle(hooks).run(true);
    EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable}));
    // A single answer of false: the adapter was already down at the first check.
    EXPECT_EQ(seen, std::vector<bool>{false});
    EXPECT_EQ(status("Ethernet"), 1u);
    EXPECT_TRUE(log.contains("Disabling primary adapter Ethernet after disconnect"));
    EXPECT_TRUE(log.contains("Done disabling primary adapter"));
    EXPECT_TRUE(log.contains("Done enabling primary adapter"));
}

TEST_F(PrimaryAdapterCycleTest, WithoutTheSettingOnlyRemovedTestNetRoutesCycleTheAdapter)
{
    PrimaryAdapterCycle(hooks).run(false);
    // The journal is still empty here, so the comparison after the second run covers that run
    // alone.
    EXPECT_TRUE(netshRuns().empty());
    badRoutes = true;
    PrimaryAdapterCycle(hooks).run(false);
    EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable}));
}

TEST_F(PrimaryAdapterCycleTest, AHangingDisableIsEndedAtItsLimitAndTheEnableStillRuns)
{
    StandinCommands::Script hang;
    hang.pattern = "netsh interface set interface name = \"Ethernet\" admin=disable";
    hang.hang = true;
    StandinCommands::addScript(hang);
    hooks.processLimit = 200ms;
    // The short limit is for the hanging disable; the enable is let finish
    // before its wait starts, however slow a loaded machine starts it.
    hooks.startProcess = [](const std::string& commandLine, VTProcess::ProcessInformation& info) {
        const int started = PrimaryAdapterCycle::defaultStart(commandLine, info);
        if (started == 0 && commandLine.ends_with("admin=enable"))
            info.hProcess.wait(600000);
        return started;
    };
    ConsoleLogCapture log;
    PrimaryAdapterCycle(hooks).run(true);
    EXPECT_TRUE(log.contains("VPN: disable primary adapter process isn't responding. Terminating process..."));
    // It never went down: the wait gives up after its hundred rounds.
    EXPECT_EQ(seen.size(), 101u);
    // 10000 ms over a hundred rounds is 100 ms a round; the 101st check has no sleep of its own.
    EXPECT_EQ(slept, 10000ms);
    const auto runs = netshRuns();
    ASSERT_FALSE(runs.empty());
    // Only the last entry is compared, so the result does not depend on how the ended disable is
    // journaled.
    EXPECT_EQ(runs.back(), kEnable);
    EXPECT_TRUE(log.contains("Done enabling primary adapter"));
}

TEST_F(PrimaryAdapterCycleTest, FailedStartsStillEnableAndNoAdapterMeansNoCycle)
{
    int enableStarts = 0;
    hooks.startProcess = [&](const std::string& commandLine, VTProcess::ProcessInformation& info) {
        // The count grows only for enable commands, because the left side is tested first. Starts
        // 1 and 2 are refused, and start 3 reaches the real one.
        if (commandLine.ends_with("admin=enable") && ++enableStarts < 3)
            return -1;
        if (commandLine.ends_with("admin=disable"))
            return -1;
        return PrimaryAdapterCycle::defaultStart(commandLine, info);
    };
    {
        ConsoleLogCapture log;
        PrimaryAdapterCycle(hooks).run(true);
        EXPECT_TRUE(log.contains("Unable to execute disable primary adapter command"));
        EXPECT_TRUE(log.contains("Unable to execute enable primary adapter command"));
        EXPECT_TRUE(log.contains("Done enabling primary adapter"));
    }
    EXPECT_EQ(enableStarts, 3);
    // Refused starts never reach netsh, so of four attempted starts only the last enable is
    // journaled.
    EXPECT_EQ(netshRuns(), std::vector<std::string>{kEnable});

    hooks.adapterName = [] { return std::string(); };
    ConsoleLogCapture log;
    PrimaryAdapterCycle(hooks).run(true);
    EXPECT_TRUE(log.contains("Unable to find primary adapter name, so not toggling primary adapter"));
    // Still the one entry from the cycle above: without a name nothing was run.
    EXPECT_EQ(netshRuns().size(), 1u);
}

TEST_F(PrimaryAdapterCycleTest, AFailedEnableIsTriedAgainAndNeverReportedDone)
{
    StandinCommands::Script refuse;
    refuse.pattern = kEnable;
    refuse.stderrText = "The interface could not be enabled.\r\n";
    refuse.exitCode = 1;
    {
        StandinCommands::addScript(refuse);
        ConsoleLogCapture log;
        PrimaryAdapterCycle(hooks).run(true);
        // One disable, then three enables that each exit with 1: the cycle gives up after the
        // third attempt.
        EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable, kEnable, kEnable}));
        EXPECT_EQ(status("Ethernet"), 2u);
        EXPECT_FALSE(log.contains("Done enabling primary adapter")) << log.text();
        EXPECT_TRUE(log.contains("Enable primary adapter command failed with exit code 1")) << log.text();
        EXPECT_TRUE(log.contains("Primary adapter Ethernet may stay disabled: its enable command did not succeed"));
    }

    // A refusal the next attempt does not meet: enabled, and done.
    int code = -1;
    // Puts the adapter back up and empties the journal, so the second cycle starts as the first
    // did. The script is added again after the clearing, which would otherwise drop it.
    runKyvsim({"adapter", "set", "Ethernet", "--status", "up"}, &code);
    ASSERT_EQ(code, 0);
    StandinCommands::clearScripts();
    StandinCommands::clearJournal();
    StandinCommands::addScript(refuse);
    int enables = 0;
    hooks.startProcess = [&](const std::string& commandLine, VTProcess::ProcessInformation& info) {
        // Lifts the refusal just before the second enable starts: the first exits with 1, the
        // second takes effect, and no third follows.
        if (commandLine.ends_with("admin=enable") && ++enables == 2)
            StandinCommands::clearScripts();
        return PrimaryAdapterCycle::defaultStart(commandLine, info);
    };
    ConsoleLogCapture log;
    PrimaryAdapterCycle(hooks).run(true);
    EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable, kEnable}));
    EXPECT_EQ(status("Ethernet"), 1u);
    EXPECT_TRUE(log.contains("Done enabling primary adapter")) << log.text();
}

/*
 * Checks how VTUpdater::ensureServices defines, repoints and starts the product's services. Each
 * test begins with the four program files in place, optionally creates a service that points
 * elsewhere or removes a program, and then makes the call. The outcome is read back through SCM
 * handles as stored configuration and observed state, and through the captured log where a service
 * is meant to be left alone. The last test exercises KYVServiceManager directly instead.
 */
#include "corelib/VTSettings.h"
#include "support/ConsoleLogCapture.h"
#include "support/ServiceFixture.h"
#include "updater/VTUpdater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// The folders 5.6.19 and 88 must match the arguments the tests give ensureServices. The paths are
// also compared as exact text, so even the lower-case drive letter counts.
const std::map<std::string, std::string> kPrograms = {
    {"KYV Connect", "c:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe"},
    {"KYVAgentV2", "c:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe"},
    {"KYV Watchdog", "c:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe"},
    {"KYV Updater", "c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe"},
};
constexpr const char* kElsewhere = "\"C:\\Program Files\\KYV Connect\\Test Service\\testsvc.exe\"";

class ProductServicesTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        for (const auto& [service, program] : kPrograms)
            place(program);
    }
    static void place(const std::string& program)
    {
        const fs::path target = kyv::platform::WinPath::toHost(program);
        fs::create_directories(target.parent_path());
        // A copy: a service still pointing at the fixture's program runs
        // another file.
        fs::copy_file(KYV_TEST_SERVICE, target);
    }
    // Yields nothing when the service cannot be opened, which lets a test assert that no
    // definition was created.
    static std::optional<SCM::Config> config(const std::string& service)
    {
        SCM::Handle handle;
        if (SCM::openService(service, 0xF01FF, handle) != 0)
            return std::nullopt;
        SCM::Config out;
        size_t needed = 0;
        EXPECT_EQ(0u, SCM::queryConfig(handle, 65536, out, needed));
        return out;
    }
    // The state once it is the wanted one or the wait gave up: a started
    // service may still report pending.
    static uint32_t state(const std::string& service, uint32_t wanted)
    {
        SCM::Handle handle;
        if (SCM::openService(service, 0xF01FF, handle) != 0)
            return 0;
        // waitFor returns a sequence of observations; only the last one counts, and its first
        // element is the state.
        return waitFor(handle, wanted).back().first;
    }
};

// KYVAgentV2 exists beforehand with a foreign path, yet the loop demands the same result of it as
// of the others, so repointing and defining must end alike.
TEST_F(ProductServicesTest, DefinesAndStartsTheFourServices)
{
    // One of them is found pointing at another program and is repointed.
    create("KYVAgentV2", kElsewhere);
    VTUpdater::ensureServices("5.6.19", "88");
    for (const auto& [service, program] : kPrograms) {
        const auto defined = config(service);
        ASSERT_TRUE(defined) << service;
        // The stored path carries its own quotes because it contains spaces.
        EXPECT_EQ("\"" + program + "\"", defined->binaryPathName) << service;
        EXPECT_EQ(SCM::kAutoStart, defined->startType) << service;
        EXPECT_EQ(SCM::kRunning, state(service, SCM::kRunning)) << service;
    }
}

TEST_F(ProductServicesTest, ManualInstallLeavesTheWatchdogAlone)
{
    create("KYV Watchdog", kElsewhere);
    // Must be saved before ensureServices runs, since it is what makes the call skip the watchdog.
    VTSettings::saveSetting("disableWatchdog", "installing");
    ConsoleLogCapture log;
    VTUpdater::ensureServices("5.6.19", "88");
    EXPECT_TRUE(log.contains("not starting watchdog as we are in a manual install"));
    EXPECT_EQ(kElsewhere, config("KYV Watchdog")->binaryPathName);
    // Path, start type and state are all checked, so a partial change to the watchdog would show.
    // The two running services below prove that the skip does not end the whole call.
    EXPECT_EQ(SCM::kDemandStart, config("KYV Watchdog")->startType);
    EXPECT_EQ(SCM::kStopped, state("KYV Watchdog", SCM::kStopped));
    EXPECT_EQ(SCM::kRunning, state("KYV Connect", SCM::kRunning));
    EXPECT_EQ(SCM::kRunning, state("KYV Updater", SCM::kRunning));
}

TEST_F(ProductServicesTest, MissingProgramIsNotPointedAt)
{
    // The release's updater folder was not laid out, and the agent's
    // program is missing with no service defined yet.
    create("KYV Updater", kElsewhere);
    // SetUp has already placed every program, so the missing ones have to be removed again here.
    fs::remove(kyv::platform::WinPath::toHost("c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe"));
    fs::remove(kyv::platform::WinPath::toHost("c:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe"));
    ConsoleLogCapture log;
    VTUpdater::ensureServices("5.6.19", "88");
    EXPECT_TRUE(log.contains("kyvupdater.exe is missing, leaving service KYV Updater as it is"));
    EXPECT_TRUE(log.contains("kyv_agent.exe is missing, leaving service KYVAgentV2 as it is"));
    EXPECT_EQ(kElsewhere, config("KYV Updater")->binaryPathName);
    // With no program to point at, the agent's service must not be defined at all, whereas the
    // existing updater service keeps its old path.
    EXPECT_FALSE(config("KYVAgentV2"));
    EXPECT_EQ(SCM::kRunning, state("KYV Connect", SCM::kRunning));
}

TEST_F(ProductServicesTest, FailureActionsAreStored)
{
    create("KYV Updater", kElsewhere);
    // 432000 seconds is five days (5 × 86400).
    KYVServiceManager("KYV Updater").setFailureActions(432000, {5000, 5000, 5000});
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("KYV Updater", 0xF01FF, handle));
    SCM::FailureActions actions;
    ASSERT_EQ(0u, SCM::queryFailureActions(handle, actions));
    EXPECT_EQ(432000u, actions.resetPeriodSeconds);
    ASSERT_EQ(3u, actions.actions.size());
    for (const auto& [action, delay] : actions.actions) {
        EXPECT_EQ(SCM::FailureAction::Restart, action);
        EXPECT_EQ(5000u, delay);
    }
    // An empty list must replace the three stored actions rather than leave them standing. The
    // handle opened earlier is reused to see the new values.
    KYVServiceManager("KYV Updater").setFailureActions(60, {});
    ASSERT_EQ(0u, SCM::queryFailureActions(handle, actions));
    EXPECT_EQ(60u, actions.resetPeriodSeconds);
    EXPECT_TRUE(actions.actions.empty());
    EXPECT_FALSE(KYVServiceManager("KYV Missing").serviceExists());
    EXPECT_TRUE(KYVServiceManager("KYV Updater").serviceExists());
}

} // namespace

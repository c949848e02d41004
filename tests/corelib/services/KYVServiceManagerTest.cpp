/*
 * Exercises the service manager against a simulated service control manager, with copies of a
 * small test program standing at the product's install paths. The tests install a program,
 * register a service for it or let the code under test do so, drive it through the manager, and
 * then read the result back through raw SCM calls. Those calls bypass the manager, so its own
 * answers are checked against an independent source. Starting a service only gets it going, so a
 * test must wait for the running state before it reads a process id.
 */
#include "support/ServiceFixture.h"

#include "corelib/KYVServiceManager.h"
#include "corelib/VTSettings.h"

namespace {

using kyv::platform::Win32Error;
using kyv::platform::WinPath;

// Installs the test service program where a product program would be: a
// copy, so that two places are two files.
void placeProgram(const std::string& windowsPath)
{
    // The Windows path is mapped to a file on the host. copy_file without an overwrite option
    // throws when the target exists, so a test may place each path only once.
    auto target = WinPath::toHost(windowsPath);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(KYV_TEST_SERVICE, target);
}

class KYVServiceManagerTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // The bounds are static and outlive the test object, so TearDown has to put the longer
        // ones back or they would leak into later tests in the same process.
        KYVServiceManager::setWaitBounds(std::chrono::milliseconds(10), std::chrono::milliseconds(50));
    }
    void TearDown() override
    {
        KYVServiceManager::setWaitBounds(std::chrono::milliseconds(1000), std::chrono::milliseconds(10000));
        ServiceFixture::TearDown();
    }

    // The expectations here are not fatal: if the service cannot be opened, the caller still
    // receives a default status and the test carries on with it.
    static SCM::Status statusOf(const std::string& name)
    {
        SCM::Handle handle;
        SCM::Status status;
        EXPECT_EQ(0u, SCM::openService(name, 0x4, handle));
        EXPECT_EQ(0u, SCM::queryStatus(handle, status));
        return status;
    }
    static SCM::Handle handleOf(const std::string& name)
    {
        SCM::Handle handle;
        EXPECT_EQ(0u, SCM::openService(name, 0x4, handle));
        return handle;
    }
};

} // namespace

TEST_F(KYVServiceManagerTest, EnsureServiceRunningCreatesAndStartsAMissingService)
{
    std::string watchdog = KYVServiceManager::watchdogExecutable("5.6.19");
    EXPECT_EQ("c:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe", watchdog);
    EXPECT_EQ("c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe", KYVServiceManager::updaterExecutable("88"));
    placeProgram(watchdog);

    ASSERT_TRUE(KYVServiceManager::ensureWatchdogService(false, "5.6.19"));
    // Looked up in lower case although the service is opened below as "KYV Watchdog": service
    // names are matched without regard to case.
    KYVServiceManager service("kyv watchdog");
    // The command line is stored in quotes because the path contains spaces.
    EXPECT_EQ("\"" + watchdog + "\"", service.getBinaryPath());
    EXPECT_TRUE(service.isServiceEnabled());
    EXPECT_TRUE(service.isServiceRunning());
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("KYV Watchdog", 0xF01FF, handle));
    SCM::Config config;
    size_t needed = 0;
    ASSERT_EQ(0u, SCM::queryConfig(handle, 4096, config, needed));
    EXPECT_EQ(SCM::kAutoStart, config.startType);
    EXPECT_EQ(SCM::kOwnProcess, config.serviceType);
    EXPECT_TRUE(KYVServiceManager::setServiceDescription("KYV Watchdog", KYVServiceManager::kWatchdogDescription));
    std::string description;
    // The description was set by service name and is read here through the handle opened earlier,
    // so both must reach the same stored entry.
    ASSERT_EQ(0u, SCM::queryDescription(handle, description));
    EXPECT_EQ("KYV Agent service monitor", description);
}

TEST_F(KYVServiceManagerTest, UpdateServiceRepointsAChangedPathAndLeavesACorrectOneAlone)
{
    std::string old = KYVServiceManager::watchdogExecutable("5.6.18");
    std::string current = KYVServiceManager::watchdogExecutable("5.6.19");
    placeProgram(old);
    placeProgram(current);
    // The trailing -x is there to show that repointing replaces the program alone and keeps the
    // arguments that follow it.
    create("KYV Watchdog", "\"" + old + "\" -x", SCM::kAutoStart);
    KYVServiceManager service("KYV Watchdog");
    ASSERT_TRUE(service.startService());
    waitFor(handleOf("KYV Watchdog"), SCM::kRunning);
    // The process id identifies one run of the program: a different id later proves a restart, an
    // equal one proves that the process was left alone.
    uint32_t oldPid = statusOf("KYV Watchdog").processId;

    ASSERT_TRUE(service.updateService(current, true));
    EXPECT_EQ("\"" + current + "\" -x", service.getBinaryPath());
    waitFor(handleOf("KYV Watchdog"), SCM::kRunning);
    uint32_t newPid = statusOf("KYV Watchdog").processId;
    EXPECT_NE(oldPid, newPid) << "repointed and restarted";

    // Already right, even when written another way: nothing changes, no restart.
    std::string otherSpelling = "C:\\PROGRAM FILES\\kyv connect\\5.6.19\\KYVWATCHDOG.EXE";
    // changeServicePath stores the whole command line as given, whereas updateService takes only
    // the program path, with or without quotes.
    ASSERT_TRUE(service.changeServicePath("\"" + otherSpelling + "\" -x"));
    // The comparison ignores letter case and the surrounding quotes, so the stored spelling
    // survives and the process keeps its id.
    ASSERT_TRUE(service.updateService("\"" + current + "\"", true));
    EXPECT_EQ("\"" + otherSpelling + "\" -x", service.getBinaryPath());
    EXPECT_EQ(newPid, statusOf("KYV Watchdog").processId);
    // The ensure route must reach the same verdict: the service exists, its path matches and it
    // runs, so nothing is restarted.
    ASSERT_TRUE(KYVServiceManager::ensureWatchdogService(true, "5.6.19"));
    EXPECT_EQ(newPid, statusOf("KYV Watchdog").processId);

    // A missing program leaves the service untouched.
    testing::internal::CaptureStderr();
    // No program was placed for 9.9.9. The file is checked before the stored path is changed, so a
    // failed update cannot leave the service pointing at nothing.
    EXPECT_FALSE(service.updateService(KYVServiceManager::watchdogExecutable("9.9.9"), true));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "updateService: Unable to change service path to "
                                     "c:\\Program Files\\KYV Connect\\9.9.9\\kyvwatchdog.exe does not exist"));
    EXPECT_EQ("\"" + otherSpelling + "\" -x", service.getBinaryPath());
}

TEST_F(KYVServiceManagerTest, StartStopAndRestartFollowTheServiceStates)
{
    placeProgram(KYVServiceManager::updaterExecutable("88"));
    create("KYV Updater", "\"" + KYVServiceManager::updaterExecutable("88") + "\"");
    KYVServiceManager service("KYV Updater");
    EXPECT_FALSE(service.isServiceRunning());
    // Stopping is judged by the final state, so a service that is already stopped counts as
    // success.
    EXPECT_TRUE(service.stopService(3)) << "already stopped";
    ASSERT_TRUE(service.startService());
    EXPECT_TRUE(service.isServiceRunning()) << "start pending counts as running";
    EXPECT_TRUE(service.startService()) << "already running";
    waitFor(handleOf("KYV Updater"), SCM::kRunning);
    uint32_t first = statusOf("KYV Updater").processId;

    // Only a new process id shows that the restart really ended the old run, since the state is
    // running both before and after.
    EXPECT_EQ(1, service.restartService(0));
    waitFor(handleOf("KYV Updater"), SCM::kRunning);
    EXPECT_NE(first, statusOf("KYV Updater").processId);

    EXPECT_TRUE(service.stopService(0));
    // Read without a wait in between: stopService returns true only after the service has reached
    // the stopped state.
    EXPECT_EQ(SCM::kStopped, statusOf("KYV Updater").currentState);
    // A name that is not registered gives false or an empty path from each call, not an exception.
    EXPECT_FALSE(KYVServiceManager("No Such Service").startService());
    EXPECT_FALSE(KYVServiceManager("No Such Service").stopService(1));
    EXPECT_EQ("", KYVServiceManager("No Such Service").getBinaryPath());
}

TEST_F(KYVServiceManagerTest, LockKeepsUsersAndAdministratorsOutUntilTheCoreUnlocks)
{
    placeProgram("C:\\Program Files\\KYV Connect\\kyvcore.exe");
    create("KYV Connect", "\"C:\\Program Files\\KYV Connect\\kyvcore.exe\"", SCM::kAutoStart);

    // Not running as a service: nothing is written.
    KYVServiceManager::lockServices(true);
    EXPECT_EQ("", VTSettings::getSetting("locked"));
    // Locking depends on the core service running, so it has to be up before the next attempts can
    // get past that check.
    ASSERT_TRUE(KYVServiceManager(KYVServiceManager::kCoreServiceName).startService());
    waitFor(handleOf("KYV Connect"), SCM::kRunning);

    // An uninstall in progress also blocks the lock. The flag must go back to "0" afterwards, or
    // the real lock below would be refused too.
    VTSettings::saveSetting("uninstallInProgress", "1");
    KYVServiceManager::lockServices(true);
    EXPECT_EQ("", VTSettings::getSetting("locked"));
    VTSettings::saveSetting("uninstallInProgress", "0");

    // This variable picks the account under which the simulated manager judges the following
    // calls, so it has to be set before each change of role.
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    testing::internal::CaptureStdout();
    KYVServiceManager::lockServices(true);
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("Failed setting service security with error 1060"));
    EXPECT_EQ("1", VTSettings::getSetting("locked")) << "written although the agent's service is missing";

    SCM::Handle handle;
    // While locked, both accounts lose the two rights that stopping and reconfiguring need, but
    // can still query the status.
    for (const char* account : {"User", "Administrator"}) {
        setenv("KYV_SIM_ACCOUNT", account, 1);
        EXPECT_EQ(Win32Error::kAccessDenied, SCM::openService("KYV Connect", 0x20, handle)) << account;
        EXPECT_EQ(Win32Error::kAccessDenied, SCM::openService("KYV Connect", 0x2, handle)) << account;
        EXPECT_EQ(0u, SCM::openService("KYV Connect", 0x4, handle)) << account << " may still look";
        EXPECT_FALSE(KYVServiceManager("KYV Connect").stopService(1));
    }
    auto audit = SCM::auditTrail();
    ASSERT_FALSE(audit.empty());
    // An entry holds the account, the service and the requested access in decimal: 0x20 is 32. The
    // first refused request is the User's stop attempt, and the successful opens made before it do
    // not precede it in the trail.
    EXPECT_EQ("User KYV Connect 32", audit.front());

    // The loop above left the account at Administrator, so it is switched back before the unlock.
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    KYVServiceManager::lockServices(false);
    // Unlocking stores "0" and does not delete the setting, so an empty value still means that no
    // lock was ever written.
    EXPECT_EQ("0", VTSettings::getSetting("locked"));

    setenv("KYV_SIM_ACCOUNT", "User", 1);
    EXPECT_EQ(Win32Error::kAccessDenied, SCM::openService("KYV Connect", 0x20, handle)) << "users cannot stop the protection";
    // After the unlock an administrator has the same control as LocalSystem, while a plain user is
    // still refused.
    for (const char* account : {"LocalSystem", "Administrator"}) {
        setenv("KYV_SIM_ACCOUNT", account, 1);
        KYVServiceManager core("KYV Connect");
        EXPECT_TRUE(core.changeServicePath("\"C:\\Program Files\\KYV Connect\\kyvcore.exe\" --debug")) << account;
        EXPECT_TRUE(core.stopService(0)) << account;
        EXPECT_TRUE(core.startService()) << account;
        // The next account begins by stopping the service, so each round must end with it fully
        // running.
        waitFor(handleOf("KYV Connect"), SCM::kRunning);
    }
}

TEST_F(KYVServiceManagerTest, EnsureServiceRunningReportsAServiceThatWouldNotStart)
{
    // Registered, enabled, but its program is not on disk: it cannot run.
    EXPECT_FALSE(KYVServiceManager::ensureWatchdogService(false, "5.6.19"));
    KYVServiceManager service("KYV Watchdog");
    // Registration and start are separate steps: the call reports false for the failed start, yet
    // the service it created stays registered and enabled.
    EXPECT_TRUE(service.isServiceEnabled());
    EXPECT_FALSE(service.isServiceRunning());
}

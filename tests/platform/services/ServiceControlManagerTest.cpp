/*
 * Calls the service manager directly and compares its answers with what a real service process
 * does and writes. A test creates a service for the test program, starts it and uses waitFor,
 * which hands back the (state, check point) pairs it saw; the program's report file tells the
 * other half. Status, process id and report are separate sources: a service can be Stopped for the
 * manager while its process still writes its last line. Tests that let a service fail clear its
 * failure actions at the end, since it would otherwise be started again.
 */
#include "support/KyvsimRun.h"
#include "support/ServiceFixture.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/host/HostState.h"
#include "platform/services/ServiceDispatcher.h"

#include <algorithm>
#include <csignal>
#include <atomic>
#include <functional>
#include <thread>

#include <unistd.h>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceDispatcher;
using kyv::platform::Win32Error;

namespace {

// Looks for the exact pair, so a pending state seen with another check point does not count. The
// order of the pairs is not checked.
bool contains(const std::vector<std::pair<uint32_t, uint32_t>>& seen, std::pair<uint32_t, uint32_t> entry)
{
    return std::find(seen.begin(), seen.end(), entry) != seen.end();
}

} // namespace

using ServiceControlManagerTest = ServiceFixture;

TEST_F(ServiceControlManagerTest, StartRunsTheProgramAsAServiceAndStopReachesItsHandler)
{
    auto handle = create("KYV Test", commandLine("KYV Test"));
    // The service name is put before these arguments, so the program reports [KYV Test][one][two
    // words]; the argument with a space stays one argument.
    ASSERT_EQ(0u, SCM::startService(handle, {"one", "two words"}));

    auto starting = waitFor(handle, SCM::kRunning);
    EXPECT_EQ(SCM::kRunning, starting.back().first);
    // The program holds each pending step for 60 ms, which gives the wait time to see check point
    // 2 before Running replaces it.
    EXPECT_TRUE(contains(starting, {SCM::kStartPending, 2})) << "start pending with its check points";
    SCM::Status running;
    ASSERT_EQ(0u, SCM::queryStatus(handle, running));
    EXPECT_NE(0u, running.processId);
    EXPECT_EQ(SCM::kAcceptStop, running.controlsAccepted);

    SCM::Status afterControl;
    ASSERT_EQ(0u, SCM::controlService(handle, SCM::kControlStop, afterControl));
    // The returned status is the one left by the handler, which sets stop pending with check point
    // 1 before it returns. The later check points 2 and 3 come from the service's main function.
    EXPECT_EQ(SCM::kStopPending, afterControl.currentState) << "the handler reported stop pending";
    auto stopping = waitFor(handle, SCM::kStopped);
    EXPECT_EQ(SCM::kStopped, stopping.back().first);
    EXPECT_TRUE(contains(stopping, {SCM::kStopPending, 3}));

    SCM::Status stopped;
    ASSERT_EQ(0u, SCM::queryStatus(handle, stopped));
    EXPECT_EQ(0u, stopped.processId);
    EXPECT_EQ(0u, stopped.win32ExitCode);

    // The program writes its last line once the dispatcher has returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (report().find("dispatcher=") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string text = report();
    EXPECT_NE(std::string::npos, text.find("started-by-manager=1"));
    EXPECT_NE(std::string::npos, text.find("args=[KYV Test][one][two words]"));
    EXPECT_NE(std::string::npos, text.find("account=LocalSystem"));
    EXPECT_NE(std::string::npos, text.find("control=1"));
    EXPECT_NE(std::string::npos, text.find("dispatcher=0"));
}

TEST_F(ServiceControlManagerTest, ADispatcherNotStartedByTheManagerFailsWith1063)
{
    EXPECT_FALSE(ServiceDispatcher::startedByServiceManager());
    bool ran = false;
    // The test process itself was not started by the manager, so run must fail at once and leave
    // the callback uncalled.
    EXPECT_EQ(1063u, ServiceDispatcher::run("KYV Test", [&](const std::vector<std::string>&) { ran = true; }));
    EXPECT_FALSE(ran);
    ServiceDispatcher::StatusHandle status;
    EXPECT_NE(0u, ServiceDispatcher::registerHandler("KYV Test", nullptr, status));
    // The failed registration left the handle unconnected, and a status set through it must be
    // refused.
    EXPECT_EQ(Win32Error::kInvalidHandle, ServiceDispatcher::setStatus(status, SCM::Status{}));

    // The same program run from a console, even with a service of its name
    // present and forged marks, is not connected.
    create("KYV Test", commandLine("KYV Test"));
    ProcessLauncher::Options options;
    options.environment = {{"KYV_SCM_SERVICE", "KYV Test"}, {"KYV_SCM_TOKEN", "guessed"}};
    ProcessLauncher::Started started;
    ASSERT_EQ(0u, ProcessLauncher::start(commandLine("KYV Test"), options, started));
    ASSERT_EQ(Process::kWaitObject0, started.process.wait(10000));
    uint32_t code = 0;
    ASSERT_TRUE(started.process.exitCode(code));
    // The program ends with the result of its dispatcher as exit code. 1063 does not fit the 8
    // bits of a plain Unix exit status, so this also shows that the full value is carried over.
    EXPECT_EQ(1063u, code);
    EXPECT_NE(std::string::npos, report().find("started-by-manager=0"));
}

TEST_F(ServiceControlManagerTest, NamesAreCaseInsensitiveAndTheCommandLineIsKeptVerbatim)
{
    // The two spaces before -x and the inner quotes are there to show up any parsing and
    // rebuilding of the line: it must come back character for character.
    std::string line = "\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe\"  -x \"a b\"";
    create("KYV WatchDog", line);
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("kyv watchdog", 0xF01FF, handle));
    // The handle carries the name as it was created, not the lower-case spelling used to open it.
    EXPECT_EQ("KYV WatchDog", handle.name);

    SCM::Config config;
    size_t needed = 0;
    // The usual two-step query: a buffer of 64 is too small, the call says how much it needs, and
    // a second call with just that size succeeds.
    EXPECT_EQ(Win32Error::kInsufficientBuffer, SCM::queryConfig(handle, 64, config, needed));
    EXPECT_GT(needed, 64u);
    ASSERT_EQ(0u, SCM::queryConfig(handle, needed, config, needed));
    EXPECT_EQ(line, config.binaryPathName);
    EXPECT_EQ("LocalSystem", config.serviceStartName);
    EXPECT_EQ("KYV WatchDog", config.displayName);
    // This differs from the existing name only in case, so it is a duplicate and not a second
    // service.
    EXPECT_EQ(Win32Error::kServiceExists, SCM::createService("KYV Watchdog", config, 0xF01FF, handle));
}

TEST_F(ServiceControlManagerTest, ErrorCodesAsWindowsGivesThem)
{
    SCM::Handle missing;
    EXPECT_EQ(Win32Error::kServiceDoesNotExist, SCM::openService("No Such", 0xF01FF, missing));
    EXPECT_EQ(Win32Error::kServiceDoesNotExist, SCM::setSecurity("No Such", "D:(A;;CC;;;SY)"));

    auto handle = create("KYV Test", commandLine("KYV Test"));
    SCM::Status status;
    EXPECT_EQ(Win32Error::kServiceNotActive, SCM::controlService(handle, SCM::kControlStop, status));
    // The service is stopped here as well, yet the answer is not kServiceNotActive: a control that
    // may not be sent at all is refused before the state matters.
    EXPECT_EQ(Win32Error::kInvalidParameter, SCM::controlService(handle, SCM::kControlShutdown, status));
    EXPECT_EQ(Win32Error::kInvalidSecurityDescriptor, SCM::setSecurity("KYV Test", "D:(X;;;;;)"));

    ASSERT_EQ(0u, SCM::startService(handle));
    // The second start comes without a wait. A service that is still start pending already counts
    // as running.
    EXPECT_EQ(Win32Error::kServiceAlreadyRunning, SCM::startService(handle));
    waitFor(handle, SCM::kRunning);
    // The wait above matters: the program accepts only stop, and only from Running on, so the
    // refusal is about pause itself and not about a service still starting.
    EXPECT_EQ(Win32Error::kInvalidServiceControl, SCM::controlService(handle, SCM::kControlPause, status));

    SCM::Handle readOnly;
    // 0x4 lets the handle query the status but not stop the service. The rights are those asked
    // for at opening, whatever the account could have had.
    ASSERT_EQ(0u, SCM::openService("KYV Test", 0x4, readOnly));
    EXPECT_EQ(Win32Error::kAccessDenied, SCM::controlService(readOnly, SCM::kControlStop, status));

    // Only the start type is set in the change. Disabling leaves the running service alone, which
    // can still be stopped normally; it is the next start that fails.
    SCM::ConfigChange disable;
    disable.startType = SCM::kDisabled;
    ASSERT_EQ(0u, SCM::changeConfig(handle, disable));
    ASSERT_EQ(0u, SCM::controlService(handle, SCM::kControlStop, status));
    waitFor(handle, SCM::kStopped);
    EXPECT_EQ(Win32Error::kServiceDisabled, SCM::startService(handle));

    SCM::Handle bad = create("Bad Program", "\"C:\\Program Files\\KYV Connect\\missing.exe\"");
    // A missing program is reported by the start call itself, with 2 for file not found, and the
    // service is back at Stopped instead of stuck in a pending state.
    EXPECT_EQ(2u, SCM::startService(bad));
    ASSERT_EQ(0u, SCM::queryStatus(bad, status));
    EXPECT_EQ(SCM::kStopped, status.currentState);
}

TEST_F(ServiceControlManagerTest, AServiceThatDiesIsStoppedWithItsExitCodeAndItsFailureActionRuns)
{
    auto handle = create("KYV Crash", commandLine("KYV Crash", "crash"));
    SCM::FailureActions actions;
    actions.resetPeriodSeconds = 432000;
    // Both actions are None, so the first crash leaves the service stopped and its exit codes can
    // be read without a restart getting in between.
    actions.actions = {{SCM::FailureAction::None, 0}, {SCM::FailureAction::None, 0}};
    ASSERT_EQ(0u, SCM::setFailureActions(handle, actions));
    ASSERT_EQ(0u, SCM::startService(handle));
    waitFor(handle, SCM::kStopped);
    SCM::Status status;
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    EXPECT_EQ(SCM::kStopped, status.currentState);
    // Two codes are kept apart: the service's own code says that the process ended without
    // reporting a stop, and processExitCode holds the raw value the process ended with.
    EXPECT_EQ(Win32Error::kProcessAborted, status.win32ExitCode);
    ASSERT_TRUE(status.processExitCode.has_value());
    EXPECT_EQ(0xC0000005u, *status.processExitCode);

    actions.actions = {{SCM::FailureAction::Restart, 0}};
    ASSERT_EQ(0u, SCM::setFailureActions(handle, actions));
    ASSERT_EQ(0u, SCM::startService(handle));
    auto seen = waitFor(handle, SCM::kRunning);
    uint32_t firstPid = 0;
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    firstPid = status.processId;
    // The crash is seen by the next query, which restarts the service.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(0u, SCM::queryStatus(handle, status));
        // The id is 0 while no process runs, so only a nonzero id other than the first one shows a
        // restart.
        if (status.processId != 0 && status.processId != firstPid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(firstPid, status.processId) << "restarted by its failure action";
    SCM::FailureActions stored;
    ASSERT_EQ(0u, SCM::queryFailureActions(handle, stored));
    EXPECT_EQ(432000u, stored.resetPeriodSeconds);
    // Leave it stopped: no restart action any more.
    actions.actions.clear();
    // The program crashes on every run. With the restart action gone, the crash of the current run
    // is the last one and the wait for Stopped can end.
    SCM::setFailureActions(handle, actions);
    waitFor(handle, SCM::kStopped);
}

// The manager sees a killed service process by itself, as Windows does: the
// test waits for the program's second start without asking for the status.
TEST_F(ServiceControlManagerTest, AKilledServiceIsRestartedByItsFailureActionWithoutAQuery)
{
    auto handle = create("KYV Killed", commandLine("KYV Killed"));
    SCM::FailureActions actions;
    actions.resetPeriodSeconds = 432000;
    actions.actions = {{SCM::FailureAction::Restart, 0}};
    ASSERT_EQ(0u, SCM::setFailureActions(handle, actions));
    ASSERT_EQ(0u, SCM::startService(handle));
    waitFor(handle, SCM::kRunning);
    SCM::Status status;
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    const uint32_t firstPid = status.processId;
    ASSERT_NE(0u, firstPid);
    // Opened while the process is alive, so that its end can be waited for without asking the
    // manager, which would spoil the point of the test.
    Process first = Process::open(firstPid);
    ASSERT_TRUE(first.valid());
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(firstPid), SIGKILL));
    ASSERT_EQ(Process::kWaitObject0, first.wait(10000));

    // Counts the starts in the report file, to which each run appends one args= line when its main
    // function begins. After a restart the file holds two such lines, so the count is 2.
    auto starts = [] {
        const std::string text = report();
        size_t count = 0;
        for (size_t at = text.find("args="); at != std::string::npos; at = text.find("args=", at + 1))
            ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (starts() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(2u, starts()) << "started again by its failure action: " << report();

    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    EXPECT_NE(firstPid, status.processId);
    // Not compared with Running: the line that was counted is written before the program reports
    // any state, so the second run may still be start pending.
    EXPECT_NE(SCM::kStopped, status.currentState);
    // Without this the end of the second run would count as a failure too and bring up a third.
    actions.actions.clear();
    ASSERT_EQ(0u, SCM::setFailureActions(handle, actions));
}

TEST_F(ServiceControlManagerTest, DeletingARunningServiceWaitsForItsStop)
{
    auto handle = create("KYV Test", commandLine("KYV Test"));
    ASSERT_EQ(0u, SCM::startService(handle));
    waitFor(handle, SCM::kRunning);
    // The delete succeeds but only marks the service. Until it stops it can still be opened and
    // controlled, a second delete is answered with kServiceMarkedForDelete, and the name is gone
    // after the stop.
    ASSERT_EQ(0u, SCM::deleteService(handle));
    SCM::Handle again;
    EXPECT_EQ(0u, SCM::openService("KYV Test", 0xF01FF, again));
    EXPECT_EQ(Win32Error::kServiceMarkedForDelete, SCM::deleteService(again));
    SCM::Status status;
    ASSERT_EQ(0u, SCM::controlService(handle, SCM::kControlStop, status));
    waitFor(handle, SCM::kStopped);
    EXPECT_EQ(Win32Error::kServiceDoesNotExist, SCM::openService("KYV Test", 0xF01FF, again));
}

TEST_F(ServiceControlManagerTest, ServicesEndWithTheirMachine)
{
    // Declared outside the block so that the process can still be waited for after the guard, and
    // the machine with it, is gone.
    Process process;
    {
        // This guard sets up a machine of its own inside the test, so the program has to be linked
        // into its file tree before a service can run it.
        SimRootGuard machine;
        auto target = kyv::platform::WinPath::toHost(kProgram);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_symlink(KYV_TEST_SERVICE, target);
        auto handle = create("KYV Test", commandLine("KYV Test"));
        ASSERT_EQ(0u, SCM::startService(handle));
        waitFor(handle, SCM::kRunning);
        SCM::Status status;
        ASSERT_EQ(0u, SCM::queryStatus(handle, status));
        process = Process::open(status.processId);
        ASSERT_TRUE(process.valid());
    }
    EXPECT_EQ(Process::kWaitObject0, process.wait(5000));
}

TEST_F(ServiceControlManagerTest, AHeldConfigurationChangeWaitsUnappliedUntilTheHoldIsLifted)
{
    auto handle = create("KYV Held", commandLine("KYV Held"));
    // Reads the stored path anew on each call, so it shows whether a change has been applied and
    // not what was asked for.
    const auto path = [&] {
        SCM::Config config;
        size_t needed = 0;
        SCM::queryConfig(handle, 65536, config, needed);
        return config.binaryPathName;
    };
    // The number picks the change to hold: with 2 the first change passes and the second one
    // waits.
    runKyvsim({"svc", "hold", "2"});
    SCM::ConfigChange first;
    first.binaryPathName = "\"c:\\first.exe\"";
    ASSERT_EQ(0u, SCM::changeConfig(handle, first));
    EXPECT_EQ("", runKyvsim({"svc", "held"}));

    SCM::ConfigChange second;
    second.binaryPathName = "\"c:\\second.exe\"";
    // The start value is no result of the calls here. As long as it is still there, changeConfig
    // has not returned.
    std::atomic<uint32_t> result{0xFFFFFFFFu};
    // The held call blocks its caller, so it needs a thread of its own while the test looks at the
    // held list and lifts the hold.
    std::thread changer([&] { result = SCM::changeConfig(handle, second); });
    // One line for each held change: the id of the calling process, the service name and the new
    // path, separated by tabs.
    const std::string expected = std::to_string(::getpid()) + "\tKYV Held\t\"c:\\second.exe\"\n";
    std::string held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((held = runKyvsim({"svc", "held"})).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(expected, held);
    EXPECT_EQ("\"c:\\first.exe\"", path());
    EXPECT_EQ(0xFFFFFFFFu, result.load());

    // The hold has to be lifted before the join, since the thread cannot end while its change is
    // held.
    runKyvsim({"svc", "hold", "0"});
    changer.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_EQ("\"c:\\second.exe\"", path());
    EXPECT_EQ("", runKyvsim({"svc", "held"}));
    // Lifted for good: later changes go through.
    ASSERT_EQ(0u, SCM::changeConfig(handle, first));
    EXPECT_EQ("\"c:\\first.exe\"", path());

    int status = 0;
    // A count that is no number is refused with exit status 2.
    runKyvsim({"svc", "hold", "x"}, &status);
    EXPECT_EQ(2, status);
}

// A service whose machine goes away (the host state's folder or the whole
// root moved off) ends at that change, however long it would idle.
TEST_F(ServiceControlManagerTest, AServiceEndsWhenItsMachineGoesAway)
{
    namespace fs = std::filesystem;
    // Each round has its own guard, because the first one leaves its machine without the folder
    // the second would need.
    for (const bool wholeRoot : {false, true}) {
        SCOPED_TRACE(wholeRoot ? "root moved off" : "host state's folder moved off");
        SimRootGuard machine;
        auto target = kyv::platform::WinPath::toHost(kProgram);
        fs::create_directories(target.parent_path());
        fs::create_symlink(KYV_TEST_SERVICE, target);
        auto handle = create("KYV Test", commandLine("KYV Test"));
        ASSERT_EQ(0u, SCM::startService(handle));
        ASSERT_EQ(SCM::kRunning, waitFor(handle, SCM::kRunning).back().first);
        SCM::Status running;
        ASSERT_EQ(0u, SCM::queryStatus(handle, running));
        // The process is opened before the move: afterwards the manager's state is no longer at
        // its place and could not be asked for the process.
        const Process service = Process::open(running.processId);
        ASSERT_TRUE(service.valid());
        const fs::path state = kyv::platform::HostState::instance().file().parent_path();
        // The state file's folder lies directly in the root, so one step further up gives the
        // whole root.
        const fs::path folder = wholeRoot ? state.parent_path() : state;
        const fs::path moved = folder.string() + ".moved";
        fs::rename(folder, moved);
        EXPECT_EQ(Process::kWaitObject0, service.wait(60000));
        // What reached for the machine meanwhile made it again; the guard
        // removes that.
        fs::remove_all(moved);
    }
}

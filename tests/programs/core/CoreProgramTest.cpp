/*
 * Runs kyvcore as a real process, from the console or through the service manager, and judges it
 * from outside: by exit code, printed output, service state, answers on its command socket and the
 * logs and settings it leaves. The usual path is to start it, wait until it has published its
 * port, act on it, stop it by an interrupt or a service control, and read the shutdown's log lines
 * only after it has stopped. Tests that act on the service set KYV_SIM_ACCOUNT for the whole test
 * process and clear it once the stop has been seen.
 */
#include "CoreRun.h"

#include "core/server/KYVDatabase.h"
#include "core/sync/CrashLogsJob.h"
#include "core/sync/UninstallKey.h"
#include "corelib/VTSettings.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/sockets/LoopbackSocket.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Registry;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;
using SCM = kyv::platform::ServiceControlManager;

namespace {

// An exit code of -1 as the unsigned 32-bit value the process functions report.
constexpr uint32_t kExitMinusOne = 0xFFFFFFFFu;

// Polls the service until it is in the wanted state or the limit passed;
// status holds what was seen last.
void waitForState(const SCM::Handle& service, uint32_t state, std::chrono::seconds limit, SCM::Status& status)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The wait comes before the first query, so the status is asked for at least once even with a
    // limit of zero, and a state left in status by an earlier call cannot end the loop unchecked.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SCM::queryStatus(service, status);
    } while (status.currentState != state && std::chrono::steady_clock::now() < end);
}

// Connects as the front end, sends one command line and collects what comes
// back until its acknowledgement and a notification with the wanted code
// arrived (or a minute passed).
std::string askCore(int port, const std::string& line, int wantedCode)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
    // With no core listening the answer is an empty string, which makes the caller's searches fail
    // instead of hanging.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    // Gives the core time to take the greeting in a receive of its own; sent back to back, the
    // greeting and the command could arrive as one piece.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    // The comma closes the number: a wanted code of 1 must not be found in "code": 12.
    const std::string wanted = "\"code\": " + std::to_string(wantedCode) + ",";
    // The state goes to every client now and then, so it may come before
    // the command's acknowledgement: both are waited for.
    const auto answered = [&] {
        // Searches everything received so far, not just the last piece, so a match split across
        // two receives is still found.
        return got.find("\"code\": 4,") != std::string::npos && got.find(wanted) != std::string::npos;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered() && std::chrono::steady_clock::now() < end) {
        pollfd waiter{fd, POLLIN, 0};
        // The short poll only brings the loop back to its time check; silence for 100 ms is no
        // error.
        if (::poll(&waiter, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // The core closed the connection or the receive failed: what came until then is still
        // returned, for the caller's checks and failure message.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

// The thread names of the shutdown's "Waiting for " lines, in log order.
std::vector<std::string> joinedThreads(const std::string& log)
{
    std::vector<std::string> names;
    for (const std::string& line : linesWith(log, "Info: Waiting for ")) {
        // "Waiting for " is 12 characters long, so a line with "Info: Waiting for phaseThread(at "
        // yields "phaseThread". Without "(at " the rest of the line is kept whole, which then
        // shows up in the comparison with kStopOrder.
        std::string name = line.substr(line.find("Waiting for ") + 12);
        names.push_back(name.substr(0, name.find("(at ")));
    }
    return names;
}

// The joins a full shutdown logs, in order. The tests compare the whole list, so a thread that is
// added, removed or stopped at another point must be changed here too, and each spelling has to
// equal the logged one, "network adatper watch" included.
const std::vector<std::string> kStopOrder{
    "refresh api thread", "log uploader thread", "phaseThread", "timersThread", "sendCrashReportsThread",
    "serverNameThread", "homeThread", "subscriptionThread", "updateThread", "ovpnThread", "wireguardThread",
    "LZT Thread", "Connection Certs Thread", "waitAMinuteThread", "registerThread", "certificateThread",
    "stopLZTThread", "continuousPerformanceThread", "analyzersThread", "identityThread", "logoutThread",
    "updateServicesThread", "notify thread", "removeAdDnsThread", "startTunnelWFPThread", "watchdogThread",
    "ipv6StateChanges", "network adatper watch", "api poll time", "check vital signs",
};

// GoogleTest builds a new fixture for each test, so the CoreRun constructor puts the programs, the
// developer switch and the enrolled device in place anew every time.
class CoreProgramTest : public ::testing::Test {
protected:
    CoreRun core;
};

TEST_F(CoreProgramTest, InformationOptionsPrintAndEnd)
{
    std::string output;
    EXPECT_EQ(core.run("--version", &output), 0u);
    // Compared as a whole, so any extra line on the standard output fails the test as well.
    EXPECT_EQ(output, "5.6.19\n");
    EXPECT_EQ(core.run("--git-version", &output), 0u);
    EXPECT_EQ(output, "GIT_COMMIT\n");
}

TEST_F(CoreProgramTest, HelpPrintsTheUsageAndAnUnknownOptionStartsNothing)
{
    std::string output;
    EXPECT_EQ(core.run("--help", &output), 0u);
    EXPECT_NE(output.find("usage: kyvcore"), std::string::npos) << output;
    // Unknown options, near misses of known ones among them: each is refused
    // before the core does anything a start does.
    for (const char* option : {"--bogus", "--debugx", "--crash2", "/bogus", "-v"}) {
        EXPECT_EQ(core.run(option, &output), 2u) << option;
        EXPECT_EQ(output, "") << option;
    }
    // Traces a start would have left: the service test further down expects both companions to be
    // created by a running core, and the console test reads core.log. After five refused options
    // none of them may exist.
    SCM::Handle companion;
    EXPECT_EQ(SCM::openService("KYV Watchdog", 0x4, companion), Win32Error::kServiceDoesNotExist);
    EXPECT_EQ(SCM::openService("KYV Updater", 0x4, companion), Win32Error::kServiceDoesNotExist);
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\core.log")));
}

TEST_F(CoreProgramTest, ConsoleRunServesStatusRefusesSecondCopyAndStopsInOrder)
{
    Process first = core.start();
    // A port of 0 means that none was published within the limit; nothing below can work then, so
    // the test ends here.
    int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);

    std::string answer = askCore(port, "{\"cmd\":0}\n", 0);
    EXPECT_NE(answer.find("{ \"code\": 4, \"phase\": 0,"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{ \"code\": 0, \"phase\": 0,"), std::string::npos) << answer;

    Process second = core.start();
    // The second copy has to give up by itself with -1 while the first goes on running, and the
    // message must name the first copy's pid.
    EXPECT_EQ(CoreRun::waitForExit(second), kExitMinusOne);
    EXPECT_NE(CoreRun::serviceLog().find("Another instance is already running with pid:" + std::to_string(first.id())),
              std::string::npos);

    auto began = std::chrono::steady_clock::now();
    CoreRun::interrupt(first);
    EXPECT_EQ(CoreRun::waitForExit(first), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));

    // Read after the exit, when the last join has been logged.
    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("Core starting, version: 5.6.19"), std::string::npos);
    EXPECT_NE(log.find("cleanup: waiting for m_usersThread"), std::string::npos);
    EXPECT_EQ(joinedThreads(log), kStopOrder);
    EXPECT_TRUE(linesWith(log, "failed to shutdown in").empty());
    // The port setting must be emptied on the way out: waitForPort takes any value it finds there
    // as the port of a running core.
    EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), "");
    // 1063 is the Windows error for a process that the service manager did not start. It is
    // expected here, as a console run tries the service dispatcher too; the misspelling is part of
    // the logged text.
    EXPECT_NE(CoreRun::serviceLog().find("StartServiceCtrlDispatcher falied, last error: 1063"), std::string::npos);
}

TEST_F(CoreProgramTest, DebugRunReplacesTheConsoleCopy)
{
    Process first = core.start();
    ASSERT_NE(CoreRun::waitForPort(), 0);

    Process debug = core.start("--debug");
    // taskkill ends the first copy as a forced end does, with 1.
    EXPECT_EQ(CoreRun::waitForExit(first), 1u);
    // Other tests' cores run beside these: only this root's two count.
    std::vector<uint32_t> cores;
    for (const auto& entry : ProcessLauncher::list())
        if (entry.pid == first.id() || entry.pid == debug.id())
            cores.push_back(entry.pid);
    // One comparison checks both halves: the first copy is gone from the process list and the
    // debug copy is still in it.
    EXPECT_EQ(cores, std::vector<uint32_t>{debug.id()});

    // An interrupt before the debug copy watches for one would end it as the
    // default action does: wait until it has gone past that point.
    const std::string watching = "main(): unable to start crash handler because debugging is true";
    // Up to 300 rounds of 100 ms, so about 30 s. The port cannot serve as the sign here, since the
    // first copy had already published one.
    for (int i = 0; i < 300 && CoreRun::serviceLog().find(watching) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(CoreRun::serviceLog().find(watching), std::string::npos) << CoreRun::serviceLog();
    CoreRun::interrupt(debug);
    EXPECT_EQ(CoreRun::waitForExit(debug), 0u);
}

TEST_F(CoreProgramTest, ProgramThatOnlyCarriesTheNameDoesNotBlockTheCore)
{
    // The same file name in another folder. A check for a running copy that went by the name alone
    // would take this process for the core and refuse the start below.
    const fs::path impostor = WinPath::toHost("C:\\Users\\Public\\kyvcore.exe");
    fs::copy_file("/bin/sleep", impostor);
    ProcessLauncher::Started sleeper;
    // The 30 s have to outlast the start of the real core; if the sleeper ended earlier, the test
    // would prove nothing.
    ASSERT_EQ(ProcessLauncher::start("\"C:\\Users\\Public\\kyvcore.exe\" 30", {}, sleeper), Win32Error::kSuccess);

    Process real = core.start();
    // A published port shows that the core got past its check for another instance.
    EXPECT_NE(CoreRun::waitForPort(), 0);
    CoreRun::interrupt(real);
    EXPECT_EQ(CoreRun::waitForExit(real), 0u);
    // Ended here so that it does not run on after the test.
    sleeper.process.terminate(0);
}

TEST_F(CoreProgramTest, MissingCrashHandlerKeepsTheCoreFromRunning)
{
    // The constructor of CoreRun installed the handler; taking it away leaves the rest of the
    // installation as it was.
    fs::remove(WinPath::toHost("C:\\Program Files\\KYV Connect\\crashpad_handler.exe"));
    EXPECT_EQ(core.run(""), kExitMinusOne);
    // The debug run logs a longer line with the same beginning and carries on; without --debug the
    // failure ends the start.
    EXPECT_NE(CoreRun::serviceLog().find("main(): unable to start crash handler"), std::string::npos);
    EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), "");
}

TEST_F(CoreProgramTest, MissingOrMalformedLogKeyIsAFailedStartWithItsReason)
{
    const fs::path dumps = WinPath::toHost("C:\\Program Files\\KYV Connect\\crashes\\reports");
    // The empty string stands for a missing value and is never stored: that pass deletes the
    // registry value, while the second stores text that is not hexadecimal.
    for (const char* key : {"", "not hex at all"}) {
        if (*key)
            ASSERT_TRUE(kyv::platform::ProtectedSettings::set("LogCipherKey", key));
        else
            ASSERT_EQ(Registry::deleteValue(kyv::platform::ProtectedSettings::kKey, "LogCipherKey",
                                            Registry::View::Native64),
                      Win32Error::kSuccess);
        std::string output;
        EXPECT_EQ(core.run("", &output), kExitMinusOne) << key;
        const std::string reason = "Core could not start: KYVLogger: the log cipher key is not installed";
        EXPECT_NE(output.find(reason), std::string::npos) << output;
        // Both passes write to the same service log, so the reason is found once after the first
        // and twice after the second.
        EXPECT_EQ(linesWith(CoreRun::serviceLog(), reason).size(), *key ? 2u : 1u);
        std::error_code ec;
        // For a folder that does not exist is_empty returns false and sets ec. That also means no
        // report was written, so either outcome passes.
        EXPECT_TRUE(fs::is_empty(dumps, ec) || ec) << "no crash report";
    }
}

TEST_F(CoreProgramTest, CrashOptionLeavesAnAnnotatedReport)
{
    Process crashing = core.start("--crash");
    ASSERT_NE(CoreRun::waitForPort(), 0);
    CoreRun::interrupt(crashing);
    // The exit code is left unchecked because this run is meant to end by a crash; waitForExit
    // still fails the test if the process hangs.
    CoreRun::waitForExit(crashing);

    const fs::path reports = WinPath::toHost("C:\\Program Files\\KYV Connect\\crashes\\reports");
    std::string report;
    std::string name;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The report may turn up only after the core has gone, so the folder is read again every 100
    // ms for up to 10 s. While the folder is missing, ec makes the iterator empty instead of
    // throwing.
    while (report.empty() && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(reports, ec)) {
            std::ifstream in(entry.path());
            report.assign(std::istreambuf_iterator<char>(in), {});
            name = entry.path().filename().string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Signal 11 is SIGSEGV on Linux.
    EXPECT_NE(report.find("signal: 11\n"), std::string::npos) << report;
    EXPECT_NE(report.find("pid: " + std::to_string(crashing.id()) + "\n"), std::string::npos);
    for (const char* annotation : {"database=core", "format=minidump", "product=KYVAgent", "version=5.6.19"})
        EXPECT_NE(report.find(std::string("annotation ") + annotation + "\n"), std::string::npos) << annotation;
    EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
    // Filed as the dump the crash upload sends.
    EXPECT_TRUE(name.starts_with(std::to_string(crashing.id()) + "-") && name.ends_with(".dmp")) << name;
    // The upload job's own search must find this very file and give it as a Windows path, the
    // report folder and the name joined by a backslash.
    EXPECT_EQ(CrashLogsJob::lookForCrashFile(), std::string(CrashLogsJob::kReportFolder) + "\\" + name);
    EXPECT_NE(CoreRun::readFile("C:\\Program Files\\KYV Connect\\crashes\\settings.json").find("false"),
              std::string::npos);
}

TEST_F(CoreProgramTest, ServiceReportsItsStatesAndStopsInOrder)
{
    CoreRun::defineService();
    // With this setting the core does not start its companions, as the log line checked at the end
    // confirms, so starting them cannot hold up the stop whose order is compared.
    VTSettings::saveSetting("disableWatchdog", "x");
    // Only LocalSystem may control the locked core service.
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    SCM::Handle service;
    ASSERT_EQ(SCM::openService("KYV Connect", 0xF01FF, service), Win32Error::kSuccess);
    ASSERT_EQ(SCM::startService(service), Win32Error::kSuccess);

    SCM::Status status;
    waitForState(service, SCM::kRunning, std::chrono::seconds(20), status);
    EXPECT_EQ(status.currentState, SCM::kRunning);
    // An exact comparison: a further accepted control, such as pause, would fail it too.
    EXPECT_EQ(status.controlsAccepted, SCM::kAcceptStop | SCM::kAcceptShutdown);
    // The running state alone does not show that the command socket is open; the published port is
    // the sign the tests go by.
    ASSERT_NE(CoreRun::waitForPort(), 0);

    EXPECT_EQ(SCM::controlService(service, SCM::kControlStop, status), Win32Error::kSuccess);
    // controlService fills in the state right after the request, when the stop has begun but the
    // threads are still being joined.
    EXPECT_EQ(status.currentState, SCM::kStopPending);
    waitForState(service, SCM::kStopped, std::chrono::seconds(30), status);
    // The variable belongs to the whole test process, so it is removed before the checks and
    // cannot reach a later test.
    unsetenv("KYV_SIM_ACCOUNT");
    EXPECT_EQ(status.currentState, SCM::kStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);

    // Its own failure actions: three restarts after 5 s, counted anew after 5 days.
    SCM::FailureActions actions;
    // defineService sets only the start type and the program path, so these actions can come only
    // from the core itself.
    ASSERT_EQ(SCM::queryFailureActions(service, actions), Win32Error::kSuccess);
    // 5 days of 86400 s are 432000 s.
    EXPECT_EQ(actions.resetPeriodSeconds, 432000u);
    ASSERT_EQ(actions.actions.size(), 3u);
    for (const auto& [action, delayMs] : actions.actions) {
        EXPECT_EQ(action, SCM::FailureAction::Restart);
        EXPECT_EQ(delayMs, 5000u);
    }

    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("an update is in progress, not starting watchdog/updater"), std::string::npos);
    EXPECT_EQ(joinedThreads(log), kStopOrder);
    EXPECT_NE(CoreRun::serviceLog().find("Stop or shutdown requested, stopping core."), std::string::npos);
}

// The updater's program never reports to the service manager, so the stop
// cannot join the thread that starts it: the limit the tester's setting
// gives ends the service, far before the built-in minute.
TEST_F(CoreProgramTest, AStuckServiceStopEndsAtTheLimitOfTheSetting)
{
    CoreRun::defineService();
    const fs::path updater = WinPath::toHost("C:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe");
    fs::create_directories(updater.parent_path());
    // A script that becomes the sleeping process through exec keeps its pid, so the pid the
    // service manager reports is the one to kill at the end and no child is left over.
    std::ofstream(updater) << "#!/bin/sh\nexec sleep 300\n";
    fs::permissions(updater, fs::perms::owner_all);
    VTSettings::saveSetting("shutdownLimitSeconds", "2");
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    SCM::Handle service;
    ASSERT_EQ(SCM::openService("KYV Connect", 0xF01FF, service), Win32Error::kSuccess);
    ASSERT_EQ(SCM::startService(service), Win32Error::kSuccess);
    ASSERT_NE(CoreRun::waitForPort(), 0);
    // The core's start of the updater is under way once its process runs.
    SCM::Handle updaterService;
    SCM::Status updaterStatus;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The order of the conditions matters: the status is queried only through a handle that was
    // opened, and the pid is read only from a query that succeeded.
    while ((SCM::openService("KYV Updater", 0x4, updaterService) != Win32Error::kSuccess ||
            SCM::queryStatus(updaterService, updaterStatus) != Win32Error::kSuccess ||
            updaterStatus.processId == 0) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(updaterStatus.processId, 0u);

    SCM::Status status;
    ASSERT_EQ(SCM::queryStatus(service, status), Win32Error::kSuccess);
    // Kept now because controlService and waitForState overwrite status, and the process is still
    // watched after the service counts as stopped. The name hides the fixture's member of the same
    // name.
    const pid_t core = static_cast<pid_t>(status.processId);
    ASSERT_NE(core, 0);
    EXPECT_EQ(SCM::controlService(service, SCM::kControlStop, status), Win32Error::kSuccess);
    // 50 s stay below the built-in minute, so a stop that ignored the setting of 2 s would fail
    // here.
    waitForState(service, SCM::kStopped, std::chrono::seconds(50), status);
    unsetenv("KYV_SIM_ACCOUNT");
    EXPECT_EQ(status.currentState, SCM::kStopped);
    // The stopped report comes a second before the guard ends the process.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CoreRun::running(core) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(static_cast<pid_t>(updaterStatus.processId), SIGKILL);
    EXPECT_FALSE(CoreRun::running(core));
    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("waiting 2 seconds to fully shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to shutdown in 2 seconds, giving up"), std::string::npos) << log;
}

TEST_F(CoreProgramTest, ServiceKeepsWatchdogAndUpdaterDefined)
{
    CoreRun::defineService();
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    SCM::Handle service;
    ASSERT_EQ(SCM::openService("KYV Connect", 0xF01FF, service), Win32Error::kSuccess);
    ASSERT_EQ(SCM::startService(service), Win32Error::kSuccess);
    ASSERT_NE(CoreRun::waitForPort(), 0);
    // Both are created even though their programs are not installed here.
    SCM::Handle companion;
    // The port can be published before the companions are created, so the watchdog is polled for
    // instead of being expected at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SCM::openService("KYV Watchdog", 0x4, companion) != Win32Error::kSuccess && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SCM::openService("KYV Updater", 0x4, companion), Win32Error::kSuccess);
    EXPECT_EQ(SCM::openService("KYV Watchdog", 0x4, companion), Win32Error::kSuccess);

    SCM::Status status;
    EXPECT_EQ(SCM::controlService(service, SCM::kControlStop, status), Win32Error::kSuccess);
    waitForState(service, SCM::kStopped, std::chrono::seconds(30), status);
    unsetenv("KYV_SIM_ACCOUNT");
    EXPECT_EQ(status.currentState, SCM::kStopped);
}

TEST_F(CoreProgramTest, CanUninstallComparesTheStoredKeyAndRefusesWithoutDatabase)
{
    // Without a settings database the answer is a refusal, exit code 1, not a permission by
    // default.
    EXPECT_EQ(core.run("--can-uninstall"), 1u) << "no settings database";
    {
        // Constructing the object is enough to create the database. The block ends its life before
        // the core opens the same database in its own process.
        KYVDatabase database(Settings);
    }
    EXPECT_EQ(core.run("--can-uninstall"), 0u) << "no key stored";
    // The home policy stores a salted digest; an earlier version stored the key itself.
    for (const std::string& stored : {UninstallKey::hash("s3cret"), std::string("s3cret")}) {
        {
            KYVDatabase database(Settings);
            database.setSetting("uninstallKey", stored);
        }
        // The near misses are one character shorter and one longer than the key, which a
        // comparison of prefixes would let through. With a key stored, leaving it out is refused
        // as well, unlike the call before the loop.
        const struct {
            const char* arguments;
            uint32_t expected;
        } cases[] = {
            {"--can-uninstall s3cret", 0},
            {"--can-uninstall s3cre", 1},
            {"--can-uninstall s3crex", 1},
            {"--can-uninstall", 1},
        };
        for (const auto& c : cases)
            EXPECT_EQ(core.run(c.arguments), c.expected) << c.arguments << " against " << stored;
    }
}

} // namespace

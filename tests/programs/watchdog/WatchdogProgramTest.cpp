#include "platform/host/WinPath.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/system/EventLog.h"
#include "platform/services/ServiceControlManager.h"
#include "support/ProgramRun.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;
namespace fs = std::filesystem;

constexpr const char* kWatchdogLog = "C:\\ProgramData\\KYV Connect\\log\\watchdog.log";
constexpr const char* kWatchdogProgram = "\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe\"";
constexpr const char* kFailureCommand =
    "sc failure \"KYV WatchDog\" reset= 432000  actions= restart/5000/restart/5000/restart/5000 ";
// The watchdog's clock runs this many times faster: its 30 s are 3 s, still
// longer than a core takes to start on a loaded machine.
constexpr const char* kClockRate = "clock_rate=10";

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readHostFile(const std::string& windowsPath)
{
    std::ifstream in(kyv::platform::WinPath::toHost(windowsPath), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int count(const std::string& text, const std::string& needle)
{
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string watchdogLog()
{
    return readHostFile(kWatchdogLog);
}

bool logShows(const std::string& line, int times = 1, std::chrono::milliseconds limit = 30s)
{
    return waitFor([&] { return count(watchdogLog(), line) >= times; }, limit);
}

uint32_t runningPid(const std::string& service)
{
    const SCM::Status status = serviceStatus(service);
    return status.currentState == SCM::kRunning ? status.processId : 0;
}

std::string setting(const char* name)
{
    return AppSettings(AppSettings::Scope::Machine).value(name).value_or("");
}

char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '\0';
}

bool stopped(pid_t pid)
{
    return processState(pid) == 'T';
}

// Ended or a zombie: nothing on this machine need reap it.
bool ended(pid_t pid)
{
    const char state = processState(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

// Freezes a process at a moment it holds no lock on the host state, which
// all programs of the root share (a Windows program that hangs does not
// hang the machine's registry or its service manager): true once it is.
bool freezeOutsideHostState(pid_t pid)
{
    const std::string probe = "timeout 5 '" + SimRootGuard::binary("kyvsim").string() +
        "' reg set 'HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect' freezeProbe 1 "
        ">/dev/null 2>&1";
    for (int attempt = 0; attempt < 50; ++attempt) {
        ::kill(pid, SIGSTOP);
        if (!waitFor([pid] { return stopped(pid); }, 5s))
            return false;
        if (std::system(probe.c_str()) == 0)
            return true;
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Lets a frozen process go on when the test ends, whatever happened.
struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
};

class WatchdogProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("KYV_SIM_ACCOUNT");
        runKyvsim({"install", SimRootGuard::binary("kyvcore").parent_path().string()});
        runKyvsim({"os", kClockRate});
        // Every restart seen is the watchdog's: the core's own failure
        // actions are never stored.
        runKyvsim({"cmd", "script", "sc failure \"KYV Connect\"*", "--exit", "0"});
        AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
    }
    void TearDown() override
    {
        // The watchdog first, so that it restarts nothing while the rest stops.
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        stop("KYV Watchdog");
        for (const auto& name : SCM::listServices())
            stop(name);
        unsetenv("KYV_SIM_ACCOUNT");
    }
    static void stop(const std::string& name)
    {
        SCM::Handle handle;
        SCM::Status status;
        if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0 ||
            status.currentState == SCM::kStopped)
            return;
        if (status.currentState == SCM::kRunning)
            SCM::controlService(handle, SCM::kControlStop, status);
        const bool stopped = waitFor([&] {
            return SCM::queryStatus(handle, status) == 0 && status.currentState == SCM::kStopped;
        });
        if (!stopped && status.processId != 0) {
            ::kill(pid_t(status.processId), SIGCONT);
            Process::open(status.processId).terminate(1);
        }
    }

    // Starts the core; true once its watchdog is connected and answered.
    bool startCoreAndWatchdog()
    {
        runKyvsim({"svc", "start", "KYV Connect"});
        return waitFor([] { return runningPid("KYV Watchdog") != 0; }) &&
            logShows("Done initializing watchdog.") && logShows("SOCKET: connect() is ok, got connected");
    }

    // The watchdog stopped and started again switched off ("disableWatchdog"):
    // the mark of the new process's log lines once it is up, else empty.
    static std::string restartSwitchedOff()
    {
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        const auto first = pid_t(runningPid("KYV Watchdog"));
        runKyvsim({"svc", "stop", "KYV Watchdog"});
        // A service reports stopped before its process has ended, and a second
        // watchdog started meanwhile gives way to the first.
        if (!waitFor([&] { return ended(first); }))
            return {};
        AppSettings(AppSettings::Scope::Machine).setValue("disableWatchdog", "1");
        runKyvsim({"svc", "start", "KYV Watchdog"});
        unsetenv("KYV_SIM_ACCOUNT");
        uint32_t watchdog = 0;
        if (!waitFor([&] { return (watchdog = runningPid("KYV Watchdog")) != 0; }))
            return {};
        const std::string mark = " " + std::to_string(watchdog) + ":";
        const bool up = waitFor([&] {
            return linesMarked(mark).find("Done initializing watchdog.") != std::string::npos;
        });
        return up ? mark : std::string();
    }
    static std::string linesMarked(const std::string& mark)
    {
        std::string marked;
        for (const std::string& line : linesOf(watchdogLog()))
            if (line.find(mark) != std::string::npos)
                marked += line + "\n";
        return marked;
    }

    SimRootGuard m_root;
};

TEST_F(WatchdogProgramTest, StartsWithTheCoreSetsItsFailureActionsAndStopsOnRequest)
{
    ASSERT_TRUE(startCoreAndWatchdog()) << watchdogLog();
    const std::string log = watchdogLog();
    EXPECT_NE(std::string::npos, log.find("Watchdog starting, version: 5.6.19"));
    EXPECT_NE(std::string::npos, log.find("Logger initialized, Initializing socket"));

    ASSERT_TRUE(waitFor([] { return runKyvsim({"cmd", "journal", "sc"}).find(kFailureCommand) != std::string::npos; }))
        << runKyvsim({"cmd", "journal", "sc"});
    const std::string failure = runProgram("sc qfailure \"KYV Watchdog\"").out;
    EXPECT_NE(std::string::npos, failure.find("RESET_PERIOD (in seconds)    : 432000")) << failure;
    EXPECT_EQ(3, count(failure, "RESTART -- Delay = 5000 milliseconds")) << failure;

    const ProgramRun version = runProgram(std::string(kWatchdogProgram) + " --version");
    EXPECT_EQ(0u, version.code);
    EXPECT_EQ("5.6.19\n", version.out);
    const ProgramRun second = runProgram(kWatchdogProgram);
    EXPECT_EQ(0xFFFFFFFFu, second.code);
    EXPECT_NE(std::string::npos,
              second.err.find("Another instance is already running with pid:" +
                              std::to_string(runningPid("KYV Watchdog"))))
        << second.err;

    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    runKyvsim({"svc", "stop", "KYV Watchdog"});
    unsetenv("KYV_SIM_ACCOUNT");
    const SCM::Status stopped = serviceStatus("KYV Watchdog");
    EXPECT_EQ(SCM::kStopped, stopped.currentState);
    EXPECT_EQ(0u, stopped.win32ExitCode);
    EXPECT_NE(std::string::npos, watchdogLog().find("WatchDog shutting down"));
}

TEST_F(WatchdogProgramTest, MissingLogKeyStopsItWithItsReason)
{
    ASSERT_EQ(Win32Error::kSuccess,
              kyv::platform::Registry::deleteValue(kyv::platform::ProtectedSettings::kKey, "LogCipherKey",
                                                   kyv::platform::Registry::View::Native64));
    // No restart between the looks below: its failure actions are not stored.
    runKyvsim({"cmd", "script", "sc failure \"KYV WatchDog\"*", "--exit", "0"});
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    const ProgramRun created =
        runProgram(std::string("C:\\Windows\\System32\\sc.exe create \"KYV Watchdog\" binPath= \"") +
                   "\\\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe\\\"\"");
    unsetenv("KYV_SIM_ACCOUNT");
    ASSERT_EQ(0u, created.code) << created.out << created.err;
    runKyvsim({"svc", "start", "KYV Watchdog"});
    const std::string reason = "Watchdog could not start: KYVLogger: the log cipher key is not installed";
    ASSERT_TRUE(waitFor([] { return !kyv::platform::EventLog::events("KYV WatchDog").empty(); }));
    const auto event = kyv::platform::EventLog::events("KYV WatchDog").front();
    EXPECT_EQ(reason, event.text);
    EXPECT_EQ(kyv::platform::EventLog::kError, event.type);
    // It ends as a failure, never running on without its log.
    ASSERT_TRUE(waitFor([] {
        const SCM::Status status = serviceStatus("KYV Watchdog");
        return status.currentState == SCM::kStopped && status.processExitCode == 0xFFFFFFFFu;
    })) << serviceStatus("KYV Watchdog").currentState;
}

TEST_F(WatchdogProgramTest, RestartsACoreThatDiedOrFroze)
{
    ASSERT_TRUE(startCoreAndWatchdog()) << watchdogLog();
    const uint32_t first = runningPid("KYV Connect");
    ASSERT_NE(0u, first);

    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(logShows("Unable to connect to core for 30 seconds, restarting core")) << watchdogLog();
    ASSERT_TRUE(logShows("Connected to core, resetting restart core count back to 0")) << watchdogLog();
    EXPECT_NE(std::string::npos, watchdogLog().find("Restarting core"));
    const uint32_t second = runningPid("KYV Connect");
    EXPECT_NE(0u, second);
    EXPECT_NE(first, second);

    // Frozen: connected, but silent, and deaf to the stop control.
    Thaw thaw{pid_t(second)};
    ASSERT_TRUE(freezeOutsideHostState(pid_t(second)));
    ASSERT_TRUE(logShows("Last notification from core was more than 45 seconds ago three times, restarting it",
                         1, 60s))
        << watchdogLog();
    ASSERT_TRUE(logShows("Core did not stop within 60 seconds, ending its process " + std::to_string(second)))
        << watchdogLog();
    ASSERT_TRUE(waitFor([&] {
        const uint32_t now = runningPid("KYV Connect");
        return now != 0 && now != second;
    }));
    ASSERT_TRUE(logShows("Connected to core, resetting restart core count back to 0", 2)) << watchdogLog();

    // The clock set back: both times start again from now, once. The core
    // is held still meanwhile: a notification of its after the change, and
    // the status request of a tick, each bring one time up to the new clock
    // before the watchdog looks, and with both there is nothing to reset.
    {
        const uint32_t third = runningPid("KYV Connect");
        ASSERT_NE(0u, third);
        Thaw held{pid_t(third)};
        ASSERT_TRUE(freezeOutsideHostState(pid_t(third)));
        runKyvsim({"os", "clock_offset=-3600"});
        ASSERT_TRUE(logShows("Clock skew detected, resetting times to now")) << watchdogLog();
    }
    runKyvsim({"os", "clock_offset=-3599"});
    std::this_thread::sleep_for(1500ms); // 15 s of the watchdog's clock
    EXPECT_EQ(1, count(watchdogLog(), "Clock skew detected, resetting times to now"));
}

TEST_F(WatchdogProgramTest, WaitsForACoreThatCannotStart)
{
    ASSERT_TRUE(startCoreAndWatchdog()) << watchdogLog();
    const fs::path program = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\kyvcore.exe");
    const fs::path kept = program.string() + ".kept";
    fs::rename(program, kept);
    // A slow start of the first core can already have cost one restart.
    const int earlier = count(watchdogLog(), "Unable to connect to core for 30 seconds, restarting core");
    ::kill(pid_t(runningPid("KYV Connect")), SIGKILL);
    ASSERT_TRUE(logShows("restart count exceeded maximum, setting WaitingForCore", 1, 60s)) << watchdogLog();
    EXPECT_EQ(3, count(watchdogLog(), "Unable to connect to core for 30 seconds, restarting core") - earlier);
    // The line comes with the write, which can land a moment after it.
    EXPECT_TRUE(waitFor([] { return setting("WaitingForCore") == "1"; })) << setting("WaitingForCore");
    ASSERT_TRUE(logShows("Tried to restart core 3 or more times, but it's not running, trying again")) << watchdogLog();

    fs::rename(kept, program);
    ASSERT_TRUE(waitFor([] { return setting("WaitingForCore").empty(); }, 60s)) << watchdogLog();
    // The watchdog connects as soon as the core listens, which can be before
    // the core has reported itself running to the service manager.
    EXPECT_TRUE(waitFor([] { return runningPid("KYV Connect") != 0; })) << watchdogLog();
}

TEST_F(WatchdogProgramTest, SwitchedOffItNeitherConnectsNorRestarts)
{
    ASSERT_TRUE(startCoreAndWatchdog()) << watchdogLog();
    const std::string mark = restartSwitchedOff();
    ASSERT_FALSE(mark.empty()) << watchdogLog();
    const uint32_t core = runningPid("KYV Connect");
    ::kill(pid_t(core), SIGKILL);
    // 40 s of the watchdog's clock: past its restart limit.
    std::this_thread::sleep_for(4s);
    const std::string sinceRestart = linesMarked(mark);
    EXPECT_EQ(std::string::npos, sinceRestart.find("Socket to core not connected")) << sinceRestart;
    EXPECT_EQ(std::string::npos, sinceRestart.find("Restarting core")) << sinceRestart;
    EXPECT_EQ(0u, runningPid("KYV Connect"));
}

TEST_F(WatchdogProgramTest, SwitchedOnAgainItConnectsAtOnce)
{
    ASSERT_TRUE(startCoreAndWatchdog()) << watchdogLog();
    const std::string mark = restartSwitchedOff();
    ASSERT_FALSE(mark.empty()) << watchdogLog();
    // Switched off it has no limit to wait for: only the setting's change
    // can make it connect.
    ASSERT_TRUE(AppSettings(AppSettings::Scope::Machine).remove("disableWatchdog"));
    EXPECT_TRUE(waitFor([&] { return linesMarked(mark).find("SOCKET: connect() is ok, got connected") != std::string::npos; }))
        << watchdogLog();
}

} // namespace

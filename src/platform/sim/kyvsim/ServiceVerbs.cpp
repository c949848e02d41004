/*
 * Controls the simulated services through svc and lays out a simulated installation through
 * install. svc opens a service with just the rights its action needs, acts on it, then prints its
 * status and configuration. install copies the built programs to their Windows paths, links the
 * certificate tool, and then registers the core and agent services. That order matters because the
 * agent registers itself by running from the place it was copied to. Service errors are printed
 * with the name of the failing call and become a non-zero exit code.
 */
#include "KyvsimVerb.h"

#include "platform/services/ServiceConfigHold.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceReport.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/sim/SimInstall.h"
#include "platform/sim/StandinCommands.h"
#include "platform/host/WinPath.h"
#include "version/ProductVersion.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
using namespace kyv::platform;
using SCM = ServiceControlManager;

int failed(const char* call, uint32_t error)
{
    std::cerr << ServiceReport::failed(call, error);
    // Only the low byte fits in an exit code, and an error whose low byte is 0 must not read as
    // success, so it becomes 1.
    return static_cast<int>(error & 0xFF) == 0 ? 1 : static_cast<int>(error & 0xFF);
}

// svc stop waits this long for the service to report stopped.
constexpr auto kStopWait = std::chrono::seconds(30);

int svc(const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "list") {
        for (const auto& name : SCM::listServices()) {
            SCM::Handle handle;
            SCM::Status status;
            // Each service is opened on its own, so one that cannot be opened or queried shows a
            // question mark and the listing goes on.
            if (SCM::openService(name, ServiceSecurity::kQueryStatus, handle) == Win32Error::kSuccess &&
                SCM::queryStatus(handle, status) == Win32Error::kSuccess)
                std::cout << name << "\t" << ServiceReport::stateName(status.currentState) << "\t"
                          << status.processId << "\n";
            else
                std::cout << name << "\t?\n";
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "hold") {
        char* end = nullptr;
        const unsigned long nth = std::strtoul(args[1].c_str(), &end, 10);
        // strtoul gives 0 for empty text with end at the terminator, so emptiness needs its own
        // test, or "" would lift the hold. The check on end refuses trailing characters such as
        // "5x". A small negative number like "-5" wraps to a huge value and fails the upper limit,
        // which also keeps the cast below within 32 bits.
        if (args[1].empty() || *end != '\0' || nth > 1000000) {
            std::cerr << "kyvsim svc hold: N must be a count of changes (0 lifts the hold)\n";
            return 2;
        }
        ServiceConfigHold::set(static_cast<uint32_t>(nth));
        return 0;
    }
    if (args.size() == 1 && args[0] == "held") {
        // With nothing held this prints nothing and still returns 0, so a caller has to look at
        // the output.
        if (const auto held = ServiceConfigHold::held())
            std::cout << held->processId << "\t" << held->service << "\t" << held->binaryPathName << "\n";
        return 0;
    }
    if (args.size() != 2 || (args[0] != "query" && args[0] != "start" && args[0] != "stop")) {
        std::cerr << "usage: kyvsim svc list | svc query|start|stop NAME | svc hold N | svc held\n";
        return 2;
    }
    SCM::Handle handle;
    // Both query rights are always requested because each action ends by printing status and
    // configuration. The start or stop right is added only for that action, so a plain query also
    // works where control is not granted.
    uint32_t access = ServiceSecurity::kQueryStatus | ServiceSecurity::kQueryConfig |
        (args[0] == "start" ? ServiceSecurity::kStart : 0) |
        (args[0] == "stop" ? ServiceSecurity::kStop : 0);
    if (uint32_t error = SCM::openService(args[1], access, handle))
        return failed("OpenService", error);
    SCM::Status status;
    if (args[0] == "start") {
        if (uint32_t error = SCM::startService(handle))
            return failed("StartService", error);
    } else if (args[0] == "stop") {
        if (uint32_t error = SCM::controlService(handle, SCM::kControlStop, status))
            return failed("ControlService", error);
        auto deadline = std::chrono::steady_clock::now() + kStopWait;
        // Polls about every 100 ms until the service is stopped, the query fails or the time is
        // up. Running out of time is not an error here: the status printed below then shows the
        // state the service is still in. A failing query ends the loop and is reported by the next
        // query if it fails again.
        while (SCM::queryStatus(handle, status) == Win32Error::kSuccess && status.currentState != SCM::kStopped &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Queried again for all three actions. After start there is no wait, so the state shown is the
    // one at this moment and need not be running yet.
    if (uint32_t error = SCM::queryStatus(handle, status))
        return failed("QueryServiceStatus", error);
    std::cout << ServiceReport::status(handle.name, status, true);
    if (status.processExitCode)
        std::cout << "        PROCESS_EXIT_CODE  : " << *status.processExitCode << "\r\n";
    SCM::Config config;
    size_t needed = 0;
    // The configuration is extra output: if this query fails the block is left out and the result
    // stays 0.
    if (SCM::queryConfig(handle, 65536, config, needed) == Win32Error::kSuccess)
        std::cout << ServiceReport::config(handle.name, config);
    return 0;
}

KyvsimVerb svcVerb("svc", "list | query|start|stop NAME | hold N | held", svc);

// Pairs a file name in the build folder with the Windows path it is copied to. The path is an
// owned string because some paths are put together at run time from the product version.
struct Placement {
    const char* buildName;
    std::string windowsPath;
};

// Where the installer puts each program, named as on Windows.
std::vector<Placement> placements()
{
    // The version is part of the folder name, so these targets move with each product version. One
    // built file may appear in several rows and is then copied once for each.
    const std::string version = std::string(SimInstall::kProgramFolder) + "\\" + kyv::productVersion();
    return {
        {"kyvcore", "C:\\Program Files\\KYV Connect\\kyvcore.exe"},
        {"kyvcore", version + "\\kyvcore.exe"},
        {"crashpad_handler", "C:\\Program Files\\KYV Connect\\crashpad_handler.exe"},
        {"consolevelto", "C:\\Program Files\\KYV Connect\\consolevelto.exe"},
        {"kyvconnect", version + "\\kyvconnect.exe"},
        // The desktop program's relaunch after an update starts it from "Current".
        {"kyvconnect", "C:\\Program Files\\KYV Connect\\Current\\kyvconnect.exe"},
        {"crashpad_handler", "C:\\Program Files\\KYV Connect\\Current\\crashpad_handler.exe"},
        // Each program that starts .\crashpad_handler.exe finds it in its own folder.
        {"crashpad_handler", version + "\\crashpad_handler.exe"},
        {"crashpad_handler", "C:\\Program Files\\KYV Connect\\Updater\\88\\crashpad_handler.exe"},
        {"kyvwatchdog", version + "\\kyvwatchdog.exe"},
        {"kyvupdater", "C:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe"},
        {"kyv_agent", version + "\\kyv_agent.exe"},
        // The WireGuard-NT library that the core and the agent load from the product folder.
        {"wireguard.dll", "C:\\Program Files\\KYV Connect\\wireguard.dll"},
        // The OpenVPN program the core launches, and the Wintun library its adapter is made with.
        {"kyvvpn", "C:\\Program Files\\KYV Connect\\kyvvpn.exe"},
        {"wintun.dll", "C:\\Program Files\\KYV Connect\\wintun.dll"},
    };
}

constexpr const char* kAgentService = "KYVAgentV2";
constexpr const char* kProductCertutil = "C:\\Program Files\\KYV Connect\\certutil\\certutil.exe";

// Runs "kyv_agent.exe install" (by its host path, as a shell of the
// machine would name it) and checks that the service is there: the word
// reports its failures on its standard output, with exit code 0.
int runAgentInstall(const std::string& agent)
{
    const std::string program = WinPath::toHost(agent).string();
    int pipes[2];
    // Close-on-exec keeps both pipe ends out of the new program. The copies that dup2 makes on
    // descriptors 1 and 2 do not carry the flag, so the child keeps just those, and its output and
    // error text arrive in one stream.
    if (::pipe2(pipes, O_CLOEXEC) != 0) {
        std::cerr << "kyvsim install: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 2);
    // argv takes pointers to writable characters, so the words live in local strings that outlast
    // the spawn call.
    std::string word = "install";
    std::string argument0 = program;
    char* argv[] = {argument0.data(), word.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, which is why the result is
    // kept and later passed to strerror.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[1]);
    // The parent has closed its write end by now; otherwise read would never report the end of the
    // stream. Reading comes before waitpid because a child that fills the pipe would block while
    // the parent waited for it to exit. After a failed spawn the loop condition is false at once,
    // so nothing is read.
    std::string output;
    char buffer[4096];
    for (ssize_t got; spawned == 0 && (got = ::read(pipes[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipes[0]);
    if (spawned != 0) {
        std::cerr << "kyvsim install: " << program << ": " << std::strerror(spawned) << "\n";
        return 1;
    }
    int status = 0;
    // Reaps the child, trying again when a signal interrupts the wait. The status is not examined,
    // since the service lookup below decides the outcome, and the collected output is shown only
    // if that lookup fails.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SCM::Handle handle;
    if (SCM::openService(kAgentService, ServiceSecurity::kQueryStatus, handle) != Win32Error::kSuccess) {
        std::cerr << "kyvsim install: " << agent << " install: " << output << "\n";
        return 1;
    }
    return 0;
}

int install(const std::vector<std::string>& args)
{
    if (args.size() > 1) {
        std::cerr << "usage: kyvsim install [BUILD-BIN-FOLDER]\n";
        return 2;
    }
    SimInstall::init();
    // Without an argument the programs are taken from the folder of the running kyvsim, found
    // through the Linux /proc link.
    std::filesystem::path bin = args.empty() ? std::filesystem::read_symlink("/proc/self/exe").parent_path()
                                             : std::filesystem::path(args[0]);
    for (const auto& placement : placements()) {
        auto built = bin / placement.buildName;
        // A program that was not built is skipped without an error, so a partial build gives a
        // partial installation. The printed paths show what was copied.
        if (!std::filesystem::exists(built))
            continue;
        auto target = WinPath::toHost(placement.windowsPath);
        std::filesystem::create_directories(target.parent_path());
        // Overwriting lets install be run again over an earlier installation; without the option
        // an existing target would make copy_file throw.
        std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
        std::cout << placement.windowsPath << "\n";
    }
    // The NSS certificate tool the product ships, answered by the stand-in program.
    if (auto standin = StandinCommands::program(); !standin.empty()) {
        auto link = WinPath::toHost(kProductCertutil);
        std::error_code ec;
        std::filesystem::create_directories(link.parent_path());
        // create_symlink fails if the path already exists, so an old link has to go first. The
        // error from remove needs no check of its own: if the old entry is still there,
        // create_symlink fails and sets ec.
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(standin, link, ec);
        if (ec) {
            std::cerr << "kyvsim install: " << kProductCertutil << ": " << ec.message() << "\n";
            return 1;
        }
        std::cout << kProductCertutil << "\n";
    }
    // The installer registers the core service; the core keeps the others.
    auto core = std::string(SimInstall::kProgramFolder) + "\\kyvcore.exe";
    if (std::filesystem::exists(WinPath::toHost(core))) {
        SCM::Config config;
        config.startType = SCM::kAutoStart;
        // The quotes keep a path containing spaces together as one program name in the service's
        // command line.
        config.binaryPathName = "\"" + core + "\"";
        SCM::Handle handle;
        uint32_t error = SCM::createService("KYV Connect", config, ServiceSecurity::kAllAccess, handle);
        // An existing service counts as success, so a repeated install goes on to the agent. The
        // existing service's configuration is not updated here.
        if (error != Win32Error::kSuccess && error != Win32Error::kServiceExists)
            return failed("CreateService", error);
    }
    // And the agent's service, registered by the agent's own install word.
    auto agent = std::string(SimInstall::kProgramFolder) + "\\" + kyv::productVersion() + "\\kyv_agent.exe";
    SCM::Handle existing;
    // The install word runs only if the agent program is in place and its service cannot be
    // opened, so a second install does not register it again.
    if (std::filesystem::exists(WinPath::toHost(agent)) &&
        SCM::openService(kAgentService, ServiceSecurity::kQueryStatus, existing) != Win32Error::kSuccess) {
        if (int code = runAgentInstall(agent))
            return code;
    }
    return 0;
}

KyvsimVerb installVerb("install", "[BUILD-BIN-FOLDER]", install);

} // namespace

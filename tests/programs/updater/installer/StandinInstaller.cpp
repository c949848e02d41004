// The release installer, as far as the updater relies on it: started as
// KYVConnect_v<version>.exe (or under the updater's second choice of name,
// tempKYVConnect_v<version>.exe) with /backgroundUpgrade, it does what the
// product's installer does with the services whose programs live in the
// version folder: stops those that run (the watchdog first, as it would
// restart the core), lays the programs built as that version and the crash
// handler into C:\Program Files\KYV Connect\<version>\, points the services
// there and starts again the ones it stopped. The updater's own service is
// left alone: it waits for this process, and its folder is not replaced.
//   KYVConnect_v<version>.exe [--files-only] [--incomplete] [--exit=N] [--hang] /backgroundUpgrade
// --files-only leaves the services to the updater; --incomplete leaves
// kyv_agent.exe out, --exit=N ends with N after the copy, --hang waits until
// it is ended, and each of these, an installation that failed, leaves the
// services as they are too.
// Anything else, a version the build made no programs for, or a service it
// cannot stop, repoint or start fails loudly.
#include "platform/host/Win32Error.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceSecurity;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

struct VersionService {
    const char* name;
    const char* program;
};
// In the order they are stopped; started again the other way round.
constexpr VersionService kServices[] = {
    {"KYV WatchDog", "kyvwatchdog"},
    {"KYV Connect", "kyvcore"},
    {"KYVAgentV2", "kyv_agent"},
};
constexpr const char* kVersionPrograms[] = {"kyvcore", "kyvwatchdog", "kyvconnect", "kyvupdater", "kyv_agent"};
// A guard against a service that never stops, not a wait anything relies on.
constexpr auto kStopLimit = std::chrono::seconds(120);
// A running core may start its watchdog again while the others stop.
constexpr int kStopPasses = 10;

// The updater starts it with no console: its failures go to its own log too.
constexpr const char* kLog = "C:\\Windows\\Temp\\KYVConnect_installer.log";

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "stand-in: %s\n", why.c_str());
    std::ofstream(kyv::platform::WinPath::toHost(kLog), std::ios::app) << "stand-in: " << why << "\n";
    ProcessLauncher::exitProcess(2);
}

[[noreturn]] void failed(const std::string& what, const std::string& service, uint32_t error)
{
    fail(what + " \"" + service + "\" failed with " + std::to_string(error));
}

// The open service, or nothing when the host has no such service.
std::optional<SCM::Handle> openService(const char* name)
{
    SCM::Handle handle;
    const uint32_t access = ServiceSecurity::kQueryStatus | ServiceSecurity::kQueryConfig |
        ServiceSecurity::kChangeConfig | ServiceSecurity::kStart | ServiceSecurity::kStop;
    const uint32_t error = SCM::openService(name, access, handle);
    if (error == Win32Error::kServiceDoesNotExist)
        return std::nullopt;
    if (error != Win32Error::kSuccess)
        failed("OpenService", name, error);
    return handle;
}

SCM::Status statusOf(const SCM::Handle& handle)
{
    SCM::Status status;
    if (const uint32_t error = SCM::queryStatus(handle, status))
        failed("QueryServiceStatus", handle.name, error);
    return status;
}

// Stops the service if it runs; true when it ran (or was starting). A
// running core can start the watchdog again between two looks at its state,
// so a process other than the one asked is asked in turn.
bool stop(const SCM::Handle& handle)
{
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    SCM::Status status = statusOf(handle);
    if (status.currentState == SCM::kStopped)
        return false;
    std::optional<uint32_t> asked;
    std::string askedProcesses;
    while (status.currentState != SCM::kStopped) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("\"" + handle.name + "\" still in state " + std::to_string(status.currentState) + " (process " +
                 std::to_string(status.processId) + ") after " + std::to_string(kStopLimit.count()) +
                 " s; asked to stop: " + (askedProcesses.empty() ? "none" : askedProcesses));
        // A service still starting (or busy) cannot take the control yet.
        if (asked != status.processId && status.currentState != SCM::kStartPending &&
            status.currentState != SCM::kStopPending) {
            const uint32_t process = status.processId;
            const uint32_t error = SCM::controlService(handle, SCM::kControlStop, status);
            if (error == Win32Error::kSuccess || error == Win32Error::kServiceNotActive) {
                asked = process;
                askedProcesses += (askedProcesses.empty() ? "" : ", ") + std::to_string(process);
            } else if (error != Win32Error::kServiceCannotAcceptControl) {
                failed("ControlService stop", handle.name, error);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = statusOf(handle);
    }
    return true;
}

// Every version service stopped at once, the names of those that ran.
std::set<std::string> stopServices()
{
    std::set<std::string> ran;
    for (int pass = 0; pass < kStopPasses; ++pass) {
        bool allStopped = true;
        for (const auto& service : kServices)
            if (auto handle = openService(service.name); handle && stop(*handle)) {
                ran.insert(service.name);
                allStopped = false;
            }
        if (allStopped)
            return ran;
    }
    fail("the product's services kept starting again while they were stopped");
}

void repointAndStart(const std::string& windowsFolder, const std::set<std::string>& ran)
{
    for (auto service = std::rbegin(kServices); service != std::rend(kServices); ++service) {
        auto handle = openService(service->name);
        if (!handle)
            continue;
        SCM::ConfigChange change;
        change.binaryPathName = "\"" + windowsFolder + "\\" + service->program + ".exe\"";
        if (const uint32_t error = SCM::changeConfig(*handle, change))
            failed("ChangeServiceConfig", service->name, error);
        if (!ran.count(service->name))
            continue;
        // A core started a moment ago may already have started its watchdog.
        const uint32_t error = SCM::startService(*handle);
        if (error != Win32Error::kSuccess && error != Win32Error::kServiceAlreadyRunning)
            failed("StartService", service->name, error);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool incomplete = false;
    bool filesOnly = false;
    bool hang = false;
    bool background = false;
    uint32_t exitCode = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--incomplete")
            incomplete = true;
        else if (argument == "--files-only")
            filesOnly = true;
        else if (argument == "--hang")
            hang = true;
        else if (argument.rfind("--exit=", 0) == 0)
            exitCode = static_cast<uint32_t>(std::strtoul(argument.c_str() + 7, nullptr, 10));
        else if (argument == "/backgroundUpgrade")
            background = true;
        else
            fail("unrecognised command " + argument);
    }
    if (!background)
        fail("unrecognised command: no /backgroundUpgrade");
    const std::string name = kyv::platform::ProcessIdentity::imagePath().filename().string();
    std::smatch match;
    static const std::regex pattern(R"((?:temp)?KYVConnect_v(\d+\.\d+\.\d+)\.exe)", std::regex::icase);
    if (!std::regex_match(name, match, pattern))
        fail("unrecognised installer name " + name);
    const std::string version = match[1].str();
    if (version != KYV_NEXT_VERSION)
        fail("the build made no programs for version " + version + ", only for " KYV_NEXT_VERSION);
    const std::string windowsFolder = "c:\\Program Files\\KYV Connect\\" + version;
    const bool switchServices = !filesOnly && !incomplete && !hang && exitCode == 0;
    const std::set<std::string> ran = switchServices ? stopServices() : std::set<std::string>{};
    const fs::path folder = kyv::platform::WinPath::toHost(windowsFolder);
    fs::create_directories(folder);
    for (const char* program : kVersionPrograms) {
        if (incomplete && std::string(program) == "kyv_agent")
            continue;
        const std::string installed = std::string(program) + ".exe";
        fs::copy_file(fs::path(KYV_BUILD_NEXT_DIR) / installed, folder / installed, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(fs::path(KYV_BUILD_BIN_DIR) / "crashpad_handler", folder / "crashpad_handler.exe",
                  fs::copy_options::overwrite_existing);
    if (switchServices)
        repointAndStart(windowsFolder, ran);
    while (hang)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    ProcessLauncher::exitProcess(exitCode);
}

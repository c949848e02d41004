#include "agent/kyv_agent/kyvservice/ServiceControl.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/kyv_agent/kyvservice/EventSink.h"
#include "agent/kyv_agent/kyvservice/Win32Error.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::kyvservice {

namespace {

using SCM = platform::ServiceControlManager;
using platform::Win32Error;
namespace fs = std::filesystem;

constexpr uint32_t kServiceAllAccess = platform::ServiceSecurity::kAllAccess;
constexpr uint32_t kRestartResetSeconds = 432000;

Error fileCheck(const fs::path& path)
{
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return Error::make("CreateFile " + path.string() + ": The system cannot find the file specified.");
    if (fs::is_directory(status)) return Error::make(path.string() + " is directory");
    return {};
}

Error connect()
{
    if (uint32_t code = SCM::openManager(SCM::kManagerAllAccess)) return win32Error(code);
    return {};
}

// The service's command line: the program's Windows path, quoted when it
// holds blanks, with no arguments.
std::string commandLine(const std::string& hostPath)
{
    std::string path = platform::WinPath::toWindows(hostPath);
    if (path.find(' ') != std::string::npos) return "\"" + path + "\"";
    return path;
}

} // namespace

ExePath exePath(const std::string& argument0)
{
    std::error_code ec;
    fs::path path = fs::absolute(argument0, ec);
    if (ec) return {{}, Error::make(ec.message())};
    Error err = fileCheck(path);
    if (!err) return {path.string(), {}};
    if (path.extension().empty()) {
        fs::path withExe = path;
        withExe += ".exe";
        err = fileCheck(withExe);
        if (!err) return {withExe.string(), {}};
    }
    return {{}, err};
}

Error InstallService(const std::string& argument0, const std::string& name, const std::string& description)
{
    ExePath exe = exePath(argument0);
    if (exe.err) return exe.err;
    if (Error err = connect()) return err;

    SCM::Handle existing;
    if (SCM::openService(name, kServiceAllAccess, existing) == Win32Error::kSuccess)
        return Error::make("service " + name + " already exists");

    SCM::Config config;
    config.serviceType = SCM::kOwnProcess;
    config.startType = SCM::kAutoStart;
    config.errorControl = SCM::kErrorIgnore;
    config.binaryPathName = commandLine(exe.path);
    config.serviceStartName = "LocalSystem";
    config.displayName = name;
    SCM::Handle service;
    if (uint32_t code = SCM::createService(name, config, kServiceAllAccess, service)) return win32Error(code);
    if (uint32_t code = SCM::setDescription(service, description)) {
        SCM::deleteService(service);
        return win32Error(code);
    }

    SCM::FailureActions actions;
    actions.resetPeriodSeconds = kRestartResetSeconds;
    actions.actions = {{SCM::FailureAction::Restart, 0}};
    SCM::setFailureActions(service, actions); // not reported: the service runs without it

    if (Error err = SetupEventLogSource(name)) {
        SCM::deleteService(service);
        return Error::make("SetupEventLogSource() failed: " + err.text(), err);
    }
    return {};
}

Error UninstallService(const std::string& name)
{
    if (Error err = connect()) return err;
    SCM::Handle service;
    if (SCM::openService(name, kServiceAllAccess, service) != Win32Error::kSuccess)
        return Error::make("service " + name + " is not installed");
    if (uint32_t code = SCM::deleteService(service)) return win32Error(code);
    if (Error err = RemoveEventLogSource(name)) return Error::make("RemoveEventLogSource() failed: " + err.text(), err);
    return {};
}

Error StartService(const std::string& name)
{
    if (Error err = connect()) return err;
    SCM::Handle service;
    if (uint32_t code = SCM::openService(name, kServiceAllAccess, service)) {
        Error err = win32Error(code);
        return Error::make("could not access service: " + err.text(), err);
    }
    if (uint32_t code = SCM::startService(service, {"is", "manual-started"})) {
        Error err = win32Error(code);
        return Error::make("could not start service: " + err.text(), err);
    }
    return {};
}

Error StopService(const std::string& name)
{
    if (Error err = controlService(name, SCM::kControlStop, SCM::kStopped))
        return Error::make("StopService: failed to stop " + err.text(), err);
    return {};
}

Error controlService(const std::string& name, uint32_t control, uint32_t wanted)
{
    if (Error err = connect()) return err;
    SCM::Handle service;
    if (uint32_t code = SCM::openService(name, kServiceAllAccess, service)) {
        Error err = win32Error(code);
        return Error::make("could not access service: " + err.text(), err);
    }
    SCM::Status status;
    if (uint32_t code = SCM::controlService(service, control, status)) {
        Error err = win32Error(code);
        return Error::make("could not send control=" + std::to_string(control) + ": " + err.text(), err);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status.currentState != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return Error::make("timeout waiting for service to go to state=" + std::to_string(wanted));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (uint32_t code = SCM::queryStatus(service, status)) {
            Error err = win32Error(code);
            return Error::make("could not retrieve service status: " + err.text(), err);
        }
    }
    return {};
}

} // namespace kyv::agent::kyvservice

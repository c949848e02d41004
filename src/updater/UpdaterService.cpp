#include "updater/UpdaterService.h"

#include "common/ExitingFlag.h"
#include "corelib/VTString.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/system/HostClock.h"
#include "updater/VTUpdater.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace UpdaterService {

std::atomic<bool> stopRequested{false};
std::atomic<bool> shuttingDown{false};

namespace {

using kyv::platform::HostClock;
using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceDispatcher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

constexpr const char* kImageName = "kyvupdater.exe";
constexpr const char* kProductFolder = "C:\\Program Files\\KYV Connect\\";
constexpr uint32_t kStartWaitHintMs = 3000;

std::mutex g_statusMutex;
ServiceDispatcher::StatusHandle g_handle;
SCM::Status g_status;
uint32_t g_checkPoint = 0;

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithText(const std::string& text, const std::string& prefix)
{
    return text.size() > prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

// Without a dispatcher (a console run) the handle is empty and nothing is
// reported.
void report(uint32_t state, uint32_t controls, uint32_t checkPoint, uint32_t waitHint, uint32_t win32ExitCode = 0,
            uint32_t specificExitCode = 0)
{
    std::lock_guard lock(g_statusMutex);
    if (!g_handle)
        return;
    g_status.serviceType = SCM::kOwnProcess;
    g_status.currentState = state;
    g_status.controlsAccepted = controls;
    g_status.checkPoint = checkPoint;
    g_status.waitHint = waitHint;
    g_status.win32ExitCode = win32ExitCode;
    g_status.serviceSpecificExitCode = specificExitCode;
    ServiceDispatcher::setStatus(g_handle, g_status);
}

uint32_t nextCheckPoint()
{
    std::lock_guard lock(g_statusMutex);
    return ++g_checkPoint;
}

void requestStop()
{
    setExiting();
    stopRequested = true;
}

} // namespace

uint32_t findOtherInstance()
{
    return ProcessLauncher::findOtherInstance(
        kImageName, [](std::string_view image) { return startsWithText(std::string(image), kProductFolder); });
}

void onStopRequest(int)
{
    requestStop();
}

uint32_t controlHandler(uint32_t control, uint32_t, void*)
{
    switch (control) {
    case SCM::kControlStop:
    case SCM::kControlShutdown:
        report(SCM::kStopPending, 0, nextCheckPoint(), 0);
        requestStop();
        break;
    case SCM::kControlInterrogate:
        report(SCM::kRunning, SCM::kAcceptStop, 0, 0);
        break;
    default:
        break;
    }
    return Win32Error::kSuccess;
}

void runServiceLoop()
{
    VTString::initializeCom();
    VTUpdater& updater = VTUpdater::getInstance();
    while (!stopRequested && !shuttingDown) {
        updater.tick();
        HostClock::sleepFor(VTUpdater::kTick);
        shuttingDown = isExiting();
    }
    VTUpdater::destroyInstance();
    report(SCM::kStopped, 0, 0, 0);
}

void serviceMain(const std::vector<std::string>&)
{
    ServiceDispatcher::StatusHandle handle;
    if (ServiceDispatcher::registerHandler(VTUpdater::kServiceName, controlHandler, handle) != Win32Error::kSuccess)
        return;
    {
        std::lock_guard lock(g_statusMutex);
        g_handle = handle;
    }
    report(SCM::kStartPending, 0, nextCheckPoint(), kStartWaitHintMs);
    // Console control events reach this process only as SIGINT and SIGTERM,
    // which main() has already taken over as stop requests, so ignoring them
    // cannot fail here.
    report(SCM::kRunning, SCM::kAcceptStop, 0, 0);
    runServiceLoop();
}

} // namespace UpdaterService

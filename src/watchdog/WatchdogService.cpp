/*
 * Runs the watchdog as a service, from registering its control handler to reporting that it has
 * stopped. serviceMain attaches the status handle to g_service, which controlHandler also uses,
 * then alternates tick and waitForNextStep on the one KYVWatchDog until stopRequested is set.
 * Service controls and signals both lead to requestStop, so there is a single way out of the loop.
 */
#include "watchdog/WatchdogService.h"

#include "common/ExitingFlag.h"
#include "common/ServiceStatus.h"
#include "corelib/StartFailure.h"
#include "corelib/VTString.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/StopRequests.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"
#include "watchdog/KYVWatchDog.h"

#include <exception>
#include <new>

namespace WatchdogService {

std::atomic<bool> stopRequested{false};

namespace {

using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceDispatcher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

constexpr const char* kImageName = "kyvwatchdog.exe";
constexpr const char* kProductFolder = "C:\\Program Files\\KYV Connect\\";

ServiceStatus g_service;

void requestStop()
{
    // Set before setExiting(), which ends the wait in waitForNextStep; in the other order the loop
    // could wake, still read false and run another step.
    stopRequested = true;
    setExiting();
}

} // namespace

uint32_t findOtherInstance()
{
    return ProcessLauncher::findOtherInstance(kImageName, [](std::string_view image) {
        return VTString::wildcardMatch(image, std::string(kProductFolder) + "?*");
    });
}

void onStopRequest(int)
{
    requestStop();
}

uint32_t controlHandler(uint32_t control, uint32_t, void*)
{
    return g_service.control(control, requestStop);
}

void serviceMain(const std::vector<std::string>&)
{
    ServiceDispatcher::StatusHandle handle;
    if (ServiceDispatcher::registerHandler(KYVWatchDog::kServiceName, controlHandler, handle) != Win32Error::kSuccess)
        return;
    g_service.attach(handle);
    g_service.report(SCM::kStartPending, 0, g_service.nextCheckPoint(), 3000);
    // Console control events reach this process only as SIGINT and SIGTERM,
    // which main() has already taken over: they set the stop request.
    g_service.report(SCM::kRunning, SCM::kAcceptStop, 0, 0);
    KYVWatchDog* made = nullptr;
    try {
        made = &KYVWatchDog::instance();
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught first to pass through
        // instead of becoming a start failure.
        throw;
    } catch (const std::exception& error) {
        // Must not return: made is still null here and is dereferenced next.
        StartFailure::exit(KYVWatchDog::kServiceName, "Watchdog", error.what());
    }
    KYVWatchDog& watchdog = *made;
    while (!stopRequested) {
        watchdog.tick();
        watchdog.waitForNextStep();
    }
    KYVWatchDog::shutdown();
    g_service.report(SCM::kStopped, 0, 0, 0);
}

} // namespace WatchdogService

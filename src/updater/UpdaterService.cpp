/*
 * Runs the updater as a Windows service or in a console. The service main registers the control
 * handler, reports its states and enters the loop, which builds the updater and alternates between
 * a step and a wait. Stop controls and signals meet in one stop routine that raises two flags; the
 * loop tests them between steps, then destroys the updater and reports the stop.
 */
#include "updater/UpdaterService.h"

#include "common/ExitingFlag.h"
#include "common/ServiceStatus.h"
#include "corelib/StartFailure.h"
#include "corelib/VTString.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"
#include "updater/VTUpdater.h"

#include <exception>
#include <new>

namespace UpdaterService {

std::atomic<bool> stopRequested{false};
std::atomic<bool> shuttingDown{false};

namespace {

using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceDispatcher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

constexpr const char* kImageName = "kyvupdater.exe";
constexpr const char* kProductFolder = "C:\\Program Files\\KYV Connect\\";
constexpr uint32_t kStartWaitHintMs = 3000;

ServiceStatus g_service;

void requestStop()
{
    setExiting();
    stopRequested = true;
}

} // namespace

uint32_t findOtherInstance()
{
    return ProcessLauncher::findOtherInstance(
        kImageName, [](std::string_view image) { return VTString::wildcardMatch(image, std::string(kProductFolder) + "?*"); });
}

void onStopRequest(int)
{
    requestStop();
}

uint32_t controlHandler(uint32_t control, uint32_t, void*)
{
    return g_service.control(control, requestStop);
}

void runServiceLoop()
{
    VTString::initializeCom();
    VTUpdater* made = nullptr;
    // The pointer carries the result out of the try block. bad_alloc must be caught first, as it
    // is itself a std::exception, and goes on to the caller. The dereference below relies on
    // StartFailure::exit not returning, since the pointer would still be null.
    try {
        made = &VTUpdater::getInstance();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        StartFailure::exit(VTUpdater::kServiceName, "Updater", error.what());
    }
    VTUpdater& updater = *made;
    while (!stopRequested && !shuttingDown) {
        updater.tick();
        updater.waitForNextStep();
        // Copied after the wait, so an exiting flag raised elsewhere during the step or the wait
        // ends the loop before another tick.
        shuttingDown = isExiting();
    }
    // The updater's destructor joins its threads, so the service is reported stopped only once
    // they have ended.
    VTUpdater::destroyInstance();
    g_service.report(SCM::kStopped, 0, 0, 0);
}

void serviceMain(const std::vector<std::string>&)
{
    ServiceDispatcher::StatusHandle handle;
    if (ServiceDispatcher::registerHandler(VTUpdater::kServiceName, controlHandler, handle) != Win32Error::kSuccess)
        return;
    // The handle has to be attached before the first report that is to reach the service manager.
    // Running is reported before the updater is built, so a long core installation in its
    // constructor does not count against the start's wait hint.
    g_service.attach(handle);
    g_service.report(SCM::kStartPending, 0, g_service.nextCheckPoint(), kStartWaitHintMs);
    // Console control events reach this process only as SIGINT and SIGTERM,
    // which main() has already taken over as stop requests, so ignoring them
    // cannot fail here.
    g_service.report(SCM::kRunning, SCM::kAcceptStop, 0, 0);
    runServiceLoop();
}

} // namespace UpdaterService

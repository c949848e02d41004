#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The updater's service frame: the service main, the control handler, the
// service loop (a step whenever VTUpdater::waitForNextStep ends) that also
// runs in a console, and the single-instance test.
namespace UpdaterService {

// Set by a stop or shutdown control and by SIGINT/SIGTERM.
extern std::atomic<bool> stopRequested;
// The process-wide exiting flag as the loop last saw it.
extern std::atomic<bool> shuttingDown;

void serviceMain(const std::vector<std::string>& args);
uint32_t controlHandler(uint32_t control, uint32_t eventType, void* eventData);
void onStopRequest(int signalNumber);
// Runs until a stop request or the exiting flag; the same in a console.
void runServiceLoop();

// Another running updater: an image named kyvupdater.exe that is this very
// program or one under the product folder; 0 when none.
uint32_t findOtherInstance();

} // namespace UpdaterService

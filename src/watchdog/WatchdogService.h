#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The watchdog's service frame: the service main with its 200 ms loop, the
// control handler, the stop request and the single-instance test.
namespace WatchdogService {

// Set by a stop or shutdown control and by SIGINT/SIGTERM; ends the loop.
extern std::atomic<bool> stopRequested;

void serviceMain(const std::vector<std::string>& args);
uint32_t controlHandler(uint32_t control, uint32_t eventType, void* eventData);
void onStopRequest(int signalNumber);

// Another running watchdog: an image named kyvwatchdog.exe that is this
// very program or one under the product folder; 0 when none.
uint32_t findOtherInstance();

} // namespace WatchdogService

#pragma once

#include "common/Notifying.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The thin layer between the core service and the service control manager:
// the service main function, the control handler, the run loop and the
// small service log the entry point writes before the logger exists.
namespace CoreService {

constexpr const char* kServiceName = "KYV Connect";
constexpr const char* kImageName = "kyvcore.exe";
constexpr const char* kServiceLog = "./servicelog.txt";

// Set by a stop or shutdown control and by SIGINT/SIGTERM; stopRequested
// always before finish, whose store wakes the run loop.
extern std::atomic<uint8_t> stopRequested;
extern Notifying<uint8_t> finish;

void serviceMain(const std::vector<std::string>& args);
uint32_t serviceControlHandler(uint32_t control, uint32_t eventType, void* eventData);
void runCore();
// Wakes the run loop so that it looks at the quit request again.
void wakeRunLoop();
int runHttpTest();

// SIGINT and SIGTERM end the run as a stop control does: both flags are
// set and the product's services are unlocked.
void signalHandler(int signalNumber);
void installSignalHandlers();

void writeServiceLog(const std::string& message);
// The command's standard output (a Windows command line), read to its end.
std::string execCommand(const std::string& commandLine);

// Another running core service: an image named kyvcore.exe that is this
// very program or the product's installed one; 0 when none. A program that
// only carries the name does not count.
uint32_t findRunningCore();

} // namespace CoreService

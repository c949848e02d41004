#pragma once

#include <string>

// Crash reporting of the core family and the desktop program: a handler
// process that watches the program and files its reports into the crash
// database, and the program's own last act when it crashes, which leaves an
// annotated report (signal, annotations, backtrace) for the handler.
namespace CrashHandler {

constexpr const char* kDatabaseFolder = "c:\\Program Files\\KYV Connect\\crashes";

// Starts the handler program (relative to the current folder) on the crash
// database; true when it runs and answered within 10 seconds. Logs nothing.
bool startCrashHandler(const std::string& handlerProgram);

// The test crash of --crash: a crash the handler records like any other.
[[noreturn]] void raiseTestCrash();

} // namespace CrashHandler

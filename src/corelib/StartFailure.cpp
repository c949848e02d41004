/*
 * Builds one line from the program and the reason, flushes it to standard error because the
 * process ends right after, then reports it to the event log and exits.
 */
#include "corelib/StartFailure.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/system/EventLog.h"

#include <cstdio>

using kyv::platform::EventLog;
using kyv::platform::ProcessLauncher;

void StartFailure::exit(const std::string& serviceName, const std::string& program, const std::string& reason)
{
    const std::string line = program + " could not start: " + reason;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    EventLog::report(serviceName, EventLog::kError, 1, line);
    ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

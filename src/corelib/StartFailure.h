#pragma once

#include <string>

// How a background service that cannot run at all (its log key missing, for
// one) ends: its log may not exist, so the reason goes to standard error and
// to the machine's event log under the service's name, and the process ends
// with -1 so that the service manager counts a failure.
class StartFailure {
public:
    [[noreturn]] static void exit(const std::string& serviceName, const std::string& program,
                                  const std::string& reason);
};

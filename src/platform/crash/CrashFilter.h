#pragma once

#include <string>

namespace kyv::platform {

// The program's last act when it crashes, as an unhandled-exception filter
// (SetUnhandledExceptionFilter) is on Windows: it leaves a report
// "<folder>/<pid>-<time>.dmp" holding the crash code ("signal: N"), the
// process id, the caller's preamble text and the call stack ("backtrace:"),
// then lets the crash end the program as it would have. The filter runs on
// a reserved stack and only does what is safe inside a crash.
class CrashFilter {
public:
    // Installs the filter; the texts are copied now, since none may be built
    // in the crash. False when they are too long or the filter cannot be set.
    static bool install(const std::string& reportFolder, const std::string& preamble);

    // A crash as an access violation would be, caught by the filter like any other.
    [[noreturn]] static void crashNow();
};

} // namespace kyv::platform

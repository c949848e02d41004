#include "common/CrashHandler.h"
#include "corelib/VTProcess.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/StopRequests.h"
#include "platform/services/ServiceDispatcher.h"
#include "watchdog/KYVWatchDog.h"
#include "watchdog/WatchdogService.h"
#include "version/ProductVersion.h"

#include <cstdio>
#include <string>

using kyv::platform::ProcessLauncher;

namespace {

constexpr const char* kUsage = "usage: kyvwatchdog [--version | --help]\n"
                               "  without an option it runs as the \"KYV Watchdog\" service\n";

[[noreturn]] void exitMinusOne()
{
    ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

} // namespace

int main(int argc, char** argv)
{
    WatchdogService::stopRequested = false;
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", kyv::productVersion());
        return 0;
    }
    // Only what reads as an option is refused: a start from an unquoted path
    // with blanks hands its pieces on as arguments, as Windows does.
    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const std::string option = argv[1];
        const bool help = option == "--help" || option == "-h" || option == "/?";
        if (!help)
            std::fprintf(stderr, "kyvwatchdog: unknown option '%s'\n", option.c_str());
        std::fprintf(help ? stdout : stderr, "%s", kUsage);
        return help ? 0 : 2;
    }
    VTProcess::setWorkingDirectoryToExe();
    if (const uint32_t other = WatchdogService::findOtherInstance()) {
        std::fprintf(stderr, "Another instance is already running with pid:%u\n", other);
        exitMinusOne();
    }
    kyv::platform::StopRequests::watch(WatchdogService::onStopRequest);
    if (!CrashHandler::startCrashHandler(".\\crashpad_handler.exe")) {
        std::fprintf(stderr, "Unable to start crash handler\n");
        exitMinusOne();
    }
    // There is no console mode: only the service manager runs the watchdog.
    if (kyv::platform::ServiceDispatcher::run(KYVWatchDog::kServiceName, WatchdogService::serviceMain) != 0)
        exitMinusOne();
    return 0;
}

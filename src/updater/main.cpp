/*
 * Starts the updater either as a Windows service or, when no service manager started it, as a
 * plain console process with the same loop. Options are answered first and end the program before
 * anything is set up. After that the order counts: working directory, test for another instance,
 * schema, crash handler, stop requests and at last the dispatcher, which takes over until the
 * service ends.
 */
#include "common/CrashHandler.h"
#include "corelib/VTProcess.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/StopRequests.h"
#include "platform/services/ServiceDispatcher.h"
#include "updater/UpdaterService.h"
#include "updater/VTUpdater.h"
#include "updater/VersionSchema.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using kyv::platform::ProcessLauncher;

namespace {

constexpr const char* kUsage = "usage: kyvupdater [--version | --help]\n"
                               "  without an option it runs as the \"KYV Updater\" service\n";

// The Windows error for a process that the service manager did not start, such as one run from a
// console.
constexpr uint32_t kNotStartedAsService = 1063;

[[noreturn]] void exitMinusOne()
{
    // Read as a signed number, this exit code is -1.
    ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

} // namespace

int main(int argc, char** argv)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Cleared before the stop handler is registered below, so a stop request that comes in early
    // is not wiped out.
    UpdaterService::stopRequested = false;
    UpdaterService::shuttingDown = false;
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", VTUpdater::kVersion);
        return 0;
    }
    // Only what reads as an option is refused: a start from an unquoted path
    // with blanks hands its pieces on as arguments, as Windows does.
    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
        // Help goes to stdout with exit code 0; anything else, such as "-v", prints an error and
        // the usage to stderr and gives 2.
        const std::string option = argv[1];
        const bool help = option == "--help" || option == "-h" || option == "/?";
        if (!help)
            std::fprintf(stderr, "kyvupdater: unknown option '%s'\n", option.c_str());
        std::fprintf(help ? stdout : stderr, "%s", kUsage);
        return help ? 0 : 2;
    }
    // Comes before the crash handler, whose path is relative to the working directory.
    VTProcess::setWorkingDirectoryToExe();
    if (const uint32_t other = UpdaterService::findOtherInstance()) {
        std::fprintf(stderr, "Another instance is already running with pid:%u\n", other);
        exitMinusOne();
    }
    VersionSchema::prepare();
    // Without the crash handler the updater still does its work.
    if (!CrashHandler::startCrashHandler(".\\crashpad_handler.exe"))
        std::fprintf(stderr, "Unable to start crash handler\n");
    // Registered before the dispatcher and the loop, so that both ways of running have it from the
    // start.
    kyv::platform::StopRequests::watch(UpdaterService::onStopRequest);
    const uint32_t dispatched = kyv::platform::ServiceDispatcher::run(VTUpdater::kServiceName, UpdaterService::serviceMain);
    if (dispatched == 0)
        return 0;
    if (dispatched == kNotStartedAsService) {
        // Not an error here: the loop runs directly on the main thread. Other dispatcher errors
        // end the process with -1.
        UpdaterService::runServiceLoop();
        return 0;
    }
    exitMinusOne();
}

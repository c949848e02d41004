#include "core/server/CoreService.h"
#include "common/CrashHandler.h"
#include "core/server/VTServer.h"
#include "corelib/VTProcess.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"
#include "version/ProductVersion.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace CoreService;
using kyv::platform::ProcessLauncher;

namespace {

[[noreturn]] void exitMinusOne()
{
    ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

// --debug replaces the running copy: the service is unlocked and stopped,
// a console copy is ended.
void replaceRunningCopy(uint32_t pid)
{
    if (execCommand("sc query \"KYV Connect\"").find("STATE              : 4  RUNNING") != std::string::npos) {
        execCommand("\"C:\\Program Files\\KYV Connect\\consolevelto.exe\" /unlock");
        execCommand("sc stop \"KYV Connect\"");
    } else {
        execCommand("cmd /c TASKKILL /PID " + std::to_string(pid));
    }
}

constexpr const char* kUsage = "usage: kyvcore [--debug | --crash | --version | --git-version | --httptest | "
                               "--can-uninstall [KEY] | --help]\n"
                               "  without an option the core runs as the \"KYV Connect\" service, or in the console\n";

// A first argument the core does not know must not start it: a start
// registers and starts the companion services, which a mistyped option
// would leave running.
bool knownOption(const std::string& option)
{
    // Only what reads as an option is refused: a start from an unquoted path
    // with blanks hands its pieces on as arguments, as Windows does, and any
    // other first argument is a normal start.
    if (option.empty() || (option[0] != '-' && option[0] != '/'))
        return true;
    for (const char* known : {"", "--httptest", "--version", "--git-version", "--can-uninstall", "--debug", "--crash"})
        if (option == known)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    finish = 0;
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--httptest")
        return runHttpTest();
    if (option == "--version") {
        std::printf("%s\n", kyv::productVersion());
        return 0;
    }
    if (option == "--git-version") {
        std::printf("GIT_COMMIT\n");
        return 0;
    }
    if (option == "--can-uninstall")
        return VTServer::canUninstall(argc > 2 ? argv[2] : "");
    if (option == "--help" || option == "-h" || option == "/?") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!knownOption(option)) {
        std::fprintf(stderr, "kyvcore: unknown option '%s'\n", option.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool debugging = option == "--debug";

    VTProcess::setWorkingDirectoryToExe();
    const uint32_t other = findRunningCore();
    if (other != 0 && !debugging) {
        writeServiceLog("Another instance is already running with pid:" + std::to_string(other));
        exitMinusOne();
    }
    if (other != 0)
        replaceRunningCopy(other);
    installSignalHandlers();
    if (debugging) {
        writeServiceLog("main(): unable to start crash handler because debugging is true");
    } else if (CrashHandler::startCrashHandler(".\\crashpad_handler.exe")) {
        writeServiceLog("main(): crashpad started successfully");
    } else {
        writeServiceLog("main(): unable to start crash handler");
        exitMinusOne();
    }

    uint32_t error = kyv::platform::ServiceDispatcher::run(kServiceName, serviceMain);
    if (error != 0) {
        if (error == kyv::platform::Win32Error::kFailedServiceControllerConnect)
            serviceMain({});
        writeServiceLog("StartServiceCtrlDispatcher falied, last error: " + std::to_string(error));
    }
    if (option == "--crash")
        CrashHandler::raiseTestCrash();
    return 0;
}

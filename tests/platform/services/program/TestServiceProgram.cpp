// A small service program for the service tests. It writes what it saw to a
// report file and walks through the pending states a real service reports.
//   testsvc.exe [NAME [REPORT-FILE [crash]]]
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/host/WinPath.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {
using namespace kyv::platform;
using SCM = ServiceControlManager;

std::string g_report = "C:\\ProgramData\\KYV Connect\\svc-report.txt";
bool g_crash = false;
// Set by the control handler and polled by serviceMain, which may run on different threads, hence
// atomic.
std::atomic<bool> g_stop{false};
ServiceDispatcher::StatusHandle g_handle;

// Opens, appends and closes for each line, so what was reported is in the file even if the process
// is killed right after, and several runs add up in one file.
void report(const std::string& line)
{
    std::ofstream(WinPath::toHost(g_report), std::ios::app) << line << "\n";
}

void setState(uint32_t state, uint32_t checkPoint, uint32_t accepted = 0)
{
    SCM::Status status;
    status.currentState = state;
    status.checkPoint = checkPoint;
    status.waitHint = 1000;
    status.controlsAccepted = accepted;
    ServiceDispatcher::setStatus(g_handle, status);
}

// Keeps each state up long enough for a polling test to see it.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

void serviceMain(const std::vector<std::string>& args)
{
    std::string joined;
    for (const auto& arg : args)
        joined += "[" + arg + "]";
    report("args=" + joined);
    const char* account = std::getenv("KYV_SIM_ACCOUNT");
    report(std::string("account=") + (account ? account : ""));
    // Registration comes before the first setState, which needs the handle filled in here. args[0]
    // is the service name.
    ServiceDispatcher::registerHandler(args[0], [](uint32_t control, uint32_t, void*) -> uint32_t {
        report("control=" + std::to_string(control));
        if (control == SCM::kControlStop) {
            // The pending state is set before g_stop, so the caller of the control sees check
            // point 1; serviceMain then goes on with 2 and 3.
            setState(SCM::kStopPending, 1, SCM::kAcceptStop);
            g_stop = true;
        }
        return 0;
    }, g_handle);
    setState(SCM::kStartPending, 1);
    pause();
    setState(SCM::kStartPending, 2);
    pause();
    setState(SCM::kRunning, 0, SCM::kAcceptStop);
    if (g_crash) {
        pause();
        // Ends the process with no Stopped report, which is what makes the manager treat it as a
        // failure.
        ProcessLauncher::exitProcess(0xC0000005u);
    }
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pause();
    setState(SCM::kStopPending, 2, SCM::kAcceptStop);
    pause();
    setState(SCM::kStopPending, 3, SCM::kAcceptStop);
    pause();
    setState(SCM::kStopped, 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2)
        g_report = argv[2];
    g_crash = argc > 3 && std::string(argv[3]) == "crash";
    report(std::string("started-by-manager=") + (ServiceDispatcher::startedByServiceManager() ? "1" : "0"));
    // Returns when the service has stopped, or at once with 1063 when the manager did not start
    // this process. Either result is reported and becomes the exit code.
    uint32_t result = ServiceDispatcher::run(argc > 1 ? argv[1] : "testsvc", serviceMain);
    report("dispatcher=" + std::to_string(result));
    ProcessLauncher::exitProcess(result);
}

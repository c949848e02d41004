/*
 * Runs the installed console and the core service for tests, and reads back what they leave
 * behind. The settings and services are shared machine state: installProduct prepares them,
 * startCore polls them for the port, and stopServices shuts down whatever still runs. Waits go
 * through QTest::qWaitFor, so the calling thread keeps handling Qt events meanwhile.
 */
#include "ConsoleRun.h"

#include "platform/host/WinPath.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

namespace {

// Takes ownership of fd and closes it. End of file and a read error both end the loop, so a failed
// read just leaves the text shorter.
void readAll(int fd, std::string& into)
{
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        into.append(buffer, size_t(n));
    ::close(fd);
}

} // namespace

ConsoleRun ConsoleRun::run(const QStringList& arguments, int limitMs,
                           const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::string commandLine = "\"C:\\Program Files\\KYV Connect\\consolevelto.exe\"";
    // Arguments are joined by bare spaces without quoting, so one that contains a space must bring
    // its own quotes.
    for (const QString& argument : arguments)
        commandLine += " " + argument.toStdString();
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    options.environment = environment;
    ProcessLauncher::Started started;
    ConsoleRun result;
    // A failed start leaves code at 0, so callers must check ended before trusting code.
    if (ProcessLauncher::start(commandLine, options, started) != Win32Error::kSuccess)
        return result;
    // Each pipe gets its own reader, because a console blocked on a full pipe would never exit.
    std::thread out(readAll, started.stdoutFd, std::ref(result.out));
    std::thread err(readAll, started.stderrFd, std::ref(result.err));
    result.ended = QTest::qWaitFor([&] { return started.process.wait(0) == Process::kWaitObject0; }, limitMs);
    if (!result.ended)
        started.process.terminate(99);
    // The readers finish only when the pipes' write ends close, hence the terminate first. They
    // write into result, so both must be joined before it is returned.
    out.join();
    err.join();
    started.process.exitCode(result.code);
    return result;
}

void installProduct()
{
    unsetenv("KYV_SIM_ACCOUNT");
    // The installer defines the agent's service too, which the core locks and unlocks.
    runKyvsim({"install", SimRootGuard::binary("kyvcore").parent_path().string()});
    AppSettings settings(AppSettings::Scope::Machine);
    // Plain-text logs, and no watchdog restarting a core a test stopped.
    settings.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
    settings.setValue("disableWatchdog", "1");
}

int startCore()
{
    runKyvsim({"svc", "start", "KYV Connect"});
    int port = 0;
    (void)QTest::qWaitFor(
        [&] {
            // A missing, zero or non-numeric value gives 0 and polling goes on; "5000" ends it
            // with 5000.
            const auto text = AppSettings(AppSettings::Scope::Machine).value("winCoreListPort");
            port = text ? std::atoi(text->c_str()) : 0;
            return port > 0;
        },
        30000);
    return port;
}

void stopServices()
{
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    for (const auto& name : SCM::listServices()) {
        SCM::Handle handle;
        SCM::Status status;
        if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0 ||
            status.currentState == SCM::kStopped)
            continue;
        SCM::controlService(handle, SCM::kControlStop, status);
        const bool stopped = QTest::qWaitFor(
            [&] { return SCM::queryStatus(handle, status) == 0 && status.currentState == SCM::kStopped; }, 30000);
        // The last poll refreshed status, so this is the current process id; 0 means there is no
        // process to end.
        if (!stopped && status.processId != 0)
            Process::open(status.processId).terminate(1);
    }
    unsetenv("KYV_SIM_ACCOUNT");
}

std::string readHostFile(const std::string& windowsPath)
{
    // A file that cannot be opened yields an empty string, just like an empty file.
    std::ifstream in(kyv::platform::WinPath::toHost(windowsPath), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

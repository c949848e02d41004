/*
 * Runs the core as a service from start to stop. serviceMain registers the control handler and
 * calls runCore, which initializes the server, sleeps until a stop or quit is requested, and then
 * cleans up. The control and signal handlers only set flags, report and unlock; the cleanup itself
 * happens on the thread in runCore. stopRequested decides at the end whether the service reports
 * itself stopped or the process exits with an error code.
 */
#include "core/server/CoreService.h"

#include "common/KYVLogger.h"
#include "core/server/CoreServiceStatus.h"
#include "core/server/VTServer.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "corelib/VTProcess.h"
#include "corelib/VTString.h"
#include "platform/system/LocalTime.h"
#include "platform/processes/PipeReader.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/processes/StopRequests.h"
#include "version/ProductVersion.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <new>
#include <thread>

namespace CoreService {

namespace {

// The run loop sleeps on it until a stop request or the exiting flag.
ExitWake& runWake()
{
    // Built on first use, because finish takes a reference to it while the globals are still being
    // initialized.
    static ExitWake wake;
    return wake;
}

} // namespace

std::atomic<uint8_t> stopRequested{0};
Notifying<uint8_t> finish{runWake(), 0};

void wakeRunLoop()
{
    // Taking the lock orders the caller's request before the loop's next look.
    {
        std::lock_guard lock(runWake().mutex());
    }
    runWake().notifyAll();
}

namespace {

using SCM = kyv::platform::ServiceControlManager;
using kyv::platform::ProcessIdentity;
using kyv::platform::ProcessLauncher;
using kyv::platform::ServiceDispatcher;
using kyv::platform::Win32Error;

constexpr const char* kProductImage = "C:\\Program Files\\KYV Connect\\kyvcore.exe";

bool sameText(const std::string& a, const std::string& b)
{
    // With equal lengths, a match at position 0 can only be the whole text, so this is equality
    // without regard to case.
    return a.size() == b.size() && VTString::findCaseInsensitive(a, b) == 0;
}

bool registerControlHandler()
{
    ServiceDispatcher::StatusHandle handle;
    // Failure is no error here: serviceMain then carries on as a command line program, with no
    // handle set.
    if (ServiceDispatcher::registerHandler(kServiceName, serviceControlHandler, handle) != Win32Error::kSuccess)
        return false;
    CoreServiceStatus::setHandle(handle);
    return true;
}

// A service has no console whose events could stop it here, so only the
// running report remains of ignoring them; it cannot fail.
void serviceSpecific()
{
    CoreServiceStatus::reportServiceStatus(SCM::kRunning, 0, 0);
}

// Writes the reason to the service log and to the console, then ends the process; the explicit
// flush gets the line out before that.
[[noreturn]] void failedStart(const std::string& reason)
{
    const std::string line = std::string("Core could not start: ") + reason;
    writeServiceLog(line);
    std::puts(line.c_str());
    std::fflush(stdout);
    ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

void tlsSelfCheck()
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const SSL_METHOD* method = TLS_client_method();
    if (!method) {
        KYV_LOG(LOG_ERROR, "::SSLv23_client_method() returned null");
        return;
    }
    // The context is made only to see whether TLS can be set up, and is freed at once. A failure
    // is logged and the start goes on.
    SSL_CTX* context = SSL_CTX_new(method);
    if (!context) {
        KYV_LOG(LOG_ERROR, "::SSL_CTX_new(meth) returned null");
        return;
    }
    SSL_CTX_free(context);
}

} // namespace

void signalHandler(int)
{
    // Set before finish, since finish wakes the run loop, which then reads stopRequested to choose
    // how the process ends.
    stopRequested.exchange(1);
    finish.exchange(1);
    KYVServiceManager::lockServices(false);
}

void installSignalHandlers()
{
    kyv::platform::StopRequests::watch(signalHandler);
}

void writeServiceLog(const std::string& message)
{
    // Opened for appending and closed again on each call, so every message is handed to the system
    // before the function returns.
    std::ofstream out(kServiceLog, std::ios::app);
    const std::tm now = kyv::platform::LocalTime::of(std::time(nullptr));
    char text[64];
    // The C library's standard time text, which ends with its own line break.
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &now);
    out << text << ": " << message << "\n";
}

std::string execCommand(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    // A command that cannot be started gives the same empty text as one that prints nothing.
    if (ProcessLauncher::start(commandLine, options, started) != Win32Error::kSuccess)
        return {};
    // Read to the end of the output, however long the command takes.
    kyv::platform::PipeReader pipe(started.stdoutFd);
    std::string output;
    char buffer[1024];
    std::error_code error;
    for (int64_t got; (got = pipe.read(buffer, sizeof buffer, error)) > 0;)
        output.append(buffer, static_cast<size_t>(got));
    // Waiting comes after reading: a command that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    started.process.wait(-1);
    return output;
}

uint32_t findRunningCore()
{
    return ProcessLauncher::findOtherInstance(kImageName,
                                              [](std::string_view image) { return sameText(std::string(image), kProductImage); });
}

uint32_t serviceControlHandler(uint32_t control, uint32_t, void*)
{
    writeServiceLog("pid: " + std::to_string(ProcessIdentity::processId()) + " version: " + kyv::productVersion());
    switch (control) {
    case SCM::kControlStop:
    case SCM::kControlShutdown:
        stopRequested.exchange(1);
        // Reported before finish wakes the run loop, so that this stop-pending report cannot
        // follow the loop's final stopped report.
        CoreServiceStatus::reportServiceStatus(SCM::kStopPending, 0, 0);
        writeServiceLog("Stop or shutdown requested, stopping core.");
        finish.exchange(1);
        break;
    case SCM::kControlInterrogate:
        CoreServiceStatus::reportServiceStatus(SCM::kRunning, 0, 0);
        break;
    case 11:   // device event
        writeServiceLog("Got a device event notification");
        break;
    default:
        break;
    }
    // Every control gets 0, also those the switch passes over.
    return 0;
}

void serviceMain(const std::vector<std::string>&)
{
    // Comes before any report, because it fills in the service type that the later reports send
    // along.
    CoreServiceStatus::initServiceStatus();
    if (!registerControlHandler()) {
        writeServiceLog("RegisterServiceCtrlHandlerEx failed, assuming this is command line");
    } else {
        // Asks the service manager to allow 3000 ms for the start; no control is accepted in this
        // state.
        CoreServiceStatus::reportServiceStatus(SCM::kStartPending, 0, 3000);
        serviceSpecific();
    }
    try {
        // Blocks for as long as the core runs.
        runCore();
    } catch (const std::bad_alloc&) {
        writeServiceLog("failed allocation, ending");
        ProcessLauncher::exitProcess(0xFFFFFFFFu);
    }
}

void runCore()
{
    VTString::initializeCom();
    int result = -1;
    try {
        result = VTServer::instance()->initialize();
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception too, so without this handler the next one would take it;
        // serviceMain has its own ending for it.
        throw;
    } catch (const std::exception& error) {
        // Nothing can run without the server (a missing log key, for one);
        // the logger may not exist, so the reason goes where it is seen.
        failedStart(error.what());
    }
    if (result != 0) {
        writeServiceLog("Initialize failed, cleaning up");
        std::puts("Initialize failed, cleaning up");
        VTServer::cleanup(60);
        ProcessLauncher::exitProcess(0xFFFFFFFFu);
    }
    tlsSelfCheck();
    {
        // The quit command's shutdown sets the exiting flag, which ends the wait too.
        std::unique_lock lock(runWake().mutex());
        // The condition is tested before sleeping, so a request that came in during initialization
        // is not missed. coreQuit is no notifying value like finish, which is why wakeRunLoop
        // exists.
        runWake().wait(lock, [] { return finish != 0 || VTServer::coreQuit(); });
    }
    KYV_LOG(LOG_DEBUG, finish ? "finish was set, exiting" : "server->coreQuit() was set, exiting");
    if (VTServer::instance()) {
        KYV_LOG(LOG_DEBUG, "Calling server->cleanup()");
        VTServer::cleanup(60);
    }
    // After a quit without a stop control or signal, the process ends here with an error code and
    // never reports itself stopped, which the service manager takes for an unexpected end.
    if (!stopRequested)
        ProcessLauncher::exitProcess(0xFFFFFFFFu);
    // Sent only after cleanup, since the service manager may treat the service as gone from then
    // on.
    CoreServiceStatus::reportServiceStatus(SCM::kStopped, 0, 0);
}

} // namespace CoreService

namespace CoreService {

// Makes one POST to the product's register address and one GET to a public site, and prints both
// status codes. The result is 0 whatever they are, so the printed lines are the only outcome.
int runHttpTest()
{
    ApiResponse response = ApiResponse::noAnswer();
    VTCurl curl;
    char url[256];
    std::snprintf(url, sizeof url, "https://%s/v1/agent/register", VTCurl::kDefaultServerName);
    ApiRequest request(url, Untracked);
    request.setPostBody("{}");
    response = curl.postResponse(request);
    std::printf("test register returned %ld\n", static_cast<long>(response.getCode()));
    // Any well-known site reached over HTTPS will do; a setting can name another.
    std::string site = VTSettings::getSetting("httpTestUrl");
    response = curl.getResponse(ApiRequest(site.empty() ? "https://www.example.com/" : site, Untracked));
    std::printf("test google returned %ld\n", static_cast<long>(response.getCode()));
    return 0;
}

} // namespace CoreService

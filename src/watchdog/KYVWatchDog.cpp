/*
 * Watches over the core service and restarts it when it can no longer be reached or has gone
 * silent. A loop outside calls tick, which connects, asks for the status and judges the results,
 * and waitForNextStep, which sleeps until the next tick has something to do. Notifications come in
 * through the socket callback and reset the counters that tick raises. The number of restarts in a
 * row is limited; beyond it, only a core that is not running is started again.
 */
#include "watchdog/KYVWatchDog.h"

#include "common/CommandSocketProtocol.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/system/HostClock.h"
#include "version/ProductVersion.h"

#include <json-c/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using kyv::platform::HostClock;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;

constexpr const char* kCoreServiceName = "KYV Connect";

// Set once by instance() and cleared by shutdown(). The once_flag does not fire a second time, so
// instance() must not be called after shutdown().
KYVWatchDog* theInstance = nullptr;
std::once_flag created;

// Calendar time in whole seconds, which can be set back; tick tests for that. The status schedule
// runs on the clock of ServiceWait instead.
int64_t now()
{
    return HostClock::unixTime();
}

// How long so many ticks of the watchdog's clock last.
ServiceWait::Clock::duration ticks(int count)
{
    return HostClock::realTime(KYVWatchDog::kTick * count);
}

// Exactly the decimal number 1 ("01" too); anything else is off.
bool switchedOn(const std::string& text)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // errno catches overflow, the comparison with the start catches text without digits, and *end
    // catches trailing text: "1x" and "1 " are off, while " 1" is on because strtol skips leading
    // white space.
    return errno == 0 && end != text.c_str() && *end == '\0' && value == 1;
}

// The setting as a port number; none for text that is not a number.
bool portOf(const std::string& text, int& port)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // -1 is accepted as well as 0 to 65535. On false the caller's port keeps its value.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < -1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Returns 0 when the service is stopped and also when it cannot be opened or queried, so 0 means
// there is no process to act on.
uint32_t runningProcessOf(const KYVServiceManager& service)
{
    const auto handle = service.openService();
    SCM::Status status;
    if (!handle || SCM::queryStatus(*handle, status) != Win32Error::kSuccess || status.currentState == SCM::kStopped)
        return 0;
    return status.processId;
}

} // namespace

KYVWatchDog& KYVWatchDog::instance()
{
    // The constructor runs inside call_once and so must not call instance() itself.
    std::call_once(created, [] { theInstance = new KYVWatchDog; });
    return *theInstance;
}

bool KYVWatchDog::exists()
{
    return theInstance != nullptr;
}

KYVWatchDog::KYVWatchDog() : m_socket(std::make_unique<KYVSocket>())
{
    // Before the logger: a failure to start it is logged to the console.
    runCommand(kFailureActionsCommand);
    m_core = std::make_unique<KYVServiceManager>(kCoreServiceName);
    KYVLogger::init("WATCHDOG", false, LOG_FILE_WATCHDOG);
    readDeveloperSwitch();
    KYV_LOG(LOG_DEBUG, std::string("Watchdog starting, version: ") + kyv::productVersion());
    KYV_LOG(LOG_INFO, "Logger initialized, Initializing socket");
    // Must exist before the callback below is set, since the callback uses it as soon as a
    // connection changes.
    m_wait = std::make_unique<ServiceWait>(HostClock::realTime(kTick));
    m_socket->setConnectionCallback([this] { m_wait->wake(); });
    m_statusDue = ServiceWait::Clock::now() + ticks(kStatusTicks);
    // A failed start is not final: each tick calls ensureConnected again.
    if (m_socket->start(this, notificationTrampoline) != 0)
        KYV_LOG(LOG_ERROR, "Main: Could not connect to core, will keep trying.");
    // The first tick runs here, so the connection state and the schedule are set before anyone
    // asks for the next step.
    tick();
    KYV_LOG(LOG_INFO, "Done initializing watchdog.");
}

KYVWatchDog::~KYVWatchDog() = default;

void KYVWatchDog::notificationTrampoline(void* user, const char* text)
{
    // user is the this pointer handed to start(), so the object must outlive the socket's
    // callbacks.
    static_cast<KYVWatchDog*>(user)->onCoreNotification(text);
}

void KYVWatchDog::runCommand(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.detached = true;
    ProcessLauncher::Started started;
    // Only a failure to start the command is reported; the command runs detached, and its own
    // result is not looked at.
    const uint32_t error = ProcessLauncher::start(commandLine, options, started);
    if (error != Win32Error::kSuccess)
        KYV_LOG(LOG_ERROR, "Unable to run command: " + commandLine + " error: " + std::to_string(error));
}

void KYVWatchDog::readDeveloperSwitch()
{
    const bool on = switchedOn(VTSettings::getSetting(kDeveloperSwitch));
    m_developer = on;
    KYVLogger::setPlainText(on);
}

void KYVWatchDog::clearWaitingForCore()
{
    // Most ticks find nothing to delete; the read spares the host a write.
    if (!VTSettings::getSetting("WaitingForCore").empty())
        VTSettings::deleteSetting("WaitingForCore");
}

void KYVWatchDog::tick()
{
    // Any text in the setting switches the watchdog off, even "0". Connection, counters and
    // schedule then stay as they are.
    m_disabled = !VTSettings::getSetting("disableWatchdog").empty();
    if (m_disabled)
        return;
    int port = -1;
    // Comes before ensureConnected, so a port changed in the settings is used in the same tick.
    // Text that is not a valid port leaves the socket's port alone.
    if (portOf(VTSettings::getSetting("winCoreListPort"), port))
        m_socket->setPort(port);
    readDeveloperSwitch();

    // Taken before the connection attempt, so time spent connecting does not push the status
    // schedule back.
    const auto steadyNow = ServiceWait::Clock::now();
    m_connected = m_socket->ensureConnected();
    if (m_connected) {
        m_connectFailures = 0;
        clearWaitingForCore();
        if (m_restartCount > 0) {
            KYV_LOG(LOG_INFO, "Connected to core, resetting restart core count back to 0");
            m_restartCount = 0;
            m_silenceCount = 0;
        }
    } else {
        const int failures = ++m_connectFailures;
        KYV_LOG(LOG_DEBUG, "connect to core fail count is now " + std::to_string(failures));
    }

    // Once the restarts are used up, a core that runs but cannot be reached is left alone, and the
    // failure count keeps growing. Only when its service is found not running is it started again.
    if (m_connectFailures >= kConnectFailureTicks) {
        if (m_restartCount < kMaxRestarts) {
            KYV_LOG(LOG_INFO, "Unable to connect to core for 30 seconds, restarting core");
            restartCore();
            m_connectFailures = 0;
        } else if (!m_core->isServiceRunning()) {
            KYV_LOG(LOG_INFO, "Tried to restart core 3 or more times, but it's not running, trying again");
            restartCore();
            m_connectFailures = 0;
        }
    }

    if (steadyNow >= m_statusDue) {
        // The answer comes back as a notification, so a healthy core renews m_lastNotification
        // even when nothing else happens.
        m_socket->sendCommand(cmdStatus, 0, false);
        m_lastStatusRequest = now();
        m_statusDue = steadyNow + ticks(kStatusTicks);
    }

    const int64_t current = now();
    // Copied so that the tests and the log lines below work with the same values even if a
    // notification arrives meanwhile.
    const int64_t lastNotification = m_lastNotification;
    const int64_t lastRequest = m_lastStatusRequest;
    // A time in the future means the clock was set back. Without the reset the differences would
    // be negative and silence would go unnoticed until the clock caught up.
    if (current < lastNotification || current < lastRequest) {
        KYV_LOG(LOG_INFO, "Clock skew detected, resetting times to now");
        m_lastNotification = current;
        m_lastStatusRequest = current;
    } else if (current - lastNotification > kSilenceSeconds && current - lastRequest <= kStatusAnswerSeconds &&
               m_connectFailures == 0) {
        // Silence counts only shortly after a status request and with a working connection, when
        // an answer was to be expected. The increment stands first, so silences are counted even
        // when no restart is left.
        if (++m_silenceCount >= kSilencesBeforeRestart && m_restartCount < kMaxRestarts) {
            KYV_LOG(LOG_WARN, "Last notification from core was more than 45 seconds ago three times, restarting it");
            KYV_LOG(LOG_WARN, "current time: " + std::to_string(current) + " last core notification was: " + std::to_string(lastNotification) + " last status request was: " + std::to_string(lastRequest));
            restartCore();
            m_silenceCount = 0;
        }
        // Starts the measurement afresh, so the next silence counts only after another full period
        // and not on the following tick.
        m_lastNotification = now();
    }
}

// Gives the earliest time at which a tick could find something to do: one tick ahead while the
// core is unreachable, otherwise the next status request or the moment silence would be noticed,
// whichever is sooner.
ServiceWait::Clock::time_point KYVWatchDog::nextStep() const
{
    // Switched off, only a setting's change can switch it on again.
    if (m_disabled)
        return ServiceWait::Clock::time_point::max();
    const auto steadyNow = ServiceWait::Clock::now();
    // Unreachable: each tick is a connect attempt, counted.
    if (!m_connected || m_connectFailures > 0)
        return steadyNow + ticks(1);
    auto next = m_statusDue;
    // The silence test holds from the second after the limit, and only
    // within the answer time of the last status request.
    const int64_t current = now();
    // The extra second matches the "greater than" in tick: with a limit of 45 and a last
    // notification at 1000, the test first holds at 1046.
    const int64_t silentAt = m_lastNotification + kSilenceSeconds + 1;
    const int64_t answerEnds = m_lastStatusRequest + kStatusAnswerSeconds;
    // If the silence would begin after the answer time, tick would not count it, so waking for it
    // would be of no use.
    if (silentAt <= answerEnds && current <= answerEnds) {
        // At least one second, so that a moment already past does not turn into a wait of no
        // length, repeated over and over.
        const auto left = HostClock::realTime(std::chrono::seconds(std::max<int64_t>(silentAt - current, 1)));
        next = std::min(next, steadyNow + std::chrono::duration_cast<ServiceWait::Clock::duration>(left));
    }
    return next;
}

void KYVWatchDog::waitForNextStep()
{
    // The connection callback can end this wait early through wake(), which matters most when the
    // deadline lies far off.
    m_wait->waitUntil(nextStep());
}

void KYVWatchDog::onCoreNotification(const char* text)
{
    // The record owns everything parsed from it: code and stateValue below are borrowed pointers
    // and must not be released. Text that does not parse gives null, for which the test below
    // returns.
    std::unique_ptr<json_object, decltype(&json_object_put)> record(json_tokener_parse(text), json_object_put);
    if (!record || !json_object_is_type(record.get(), json_type_object)) {
        KYV_LOG(LOG_TRACE, std::string("Notification from core is not valid json: ") + text);
        return;
    }
    json_object* code = nullptr;
    if (!json_object_object_get_ex(record.get(), "code", &code) || !json_object_is_type(code, json_type_int)) {
        KYV_LOG(LOG_ERROR, std::string("code value of core notification is invalid: ") + text);
        return;
    }
    // From here on the record counts as a sign of life, whatever its code; records refused above
    // leave the counters untouched.
    clearWaitingForCore();
    if (m_restartCount > 0) {
        KYV_LOG(LOG_INFO, "Received notification from core, resetting restart core count back to 0");
        m_restartCount = 0;
    }
    m_lastNotification = now();
    m_silenceCount = 0;

    json_object* stateValue = nullptr;
    // -1 stands for a state that is missing or not an integer. It is stored like any other, so the
    // next valid state is logged as a change from -1.
    int state = -1;
    if (json_object_object_get_ex(record.get(), "state", &stateValue) && json_object_is_type(stateValue, json_type_int))
        state = json_object_get_int(stateValue);
    if (json_object_get_int(code) != notifyStateChanged)
        return;
    const int previous = m_lastVpnState.exchange(state);
    if (state != previous)
        KYV_LOG(LOG_DEBUG, "Core status change to state: " + std::to_string(state) + " from " + std::to_string(previous));
    if (state == -1)
        KYV_LOG(LOG_ERROR, "state value of core notification is invalid");
}

// Runs beside restartCore on a thread of its own and ends the core's process if the stop takes too
// long. It checks every 100 ms whether the restart is done or the program is exiting, so it rarely
// outlasts either by more than one step.
void KYVWatchDog::stopFrozenCore(uint32_t pid, const std::atomic<bool>& done)
{
    const auto step = std::chrono::milliseconds(100);
    for (auto waited = std::chrono::milliseconds(0); waited < kCoreStopLimit; waited += step) {
        if (done || isExiting())
            return;
        HostClock::sleepFor(step);
    }
    // The pid is compared again because the service may have stopped or come back with a new
    // process in the meantime, which must not be ended.
    if (done || isExiting() || runningProcessOf(*m_core) != pid)
        return;
    // The stop waits for the service to report stopped; once its process is
    // gone the service manager reports it so and the start follows.
    KYV_LOG(LOG_ERROR, "Core did not stop within " + std::to_string(kCoreStopLimit.count()) + " seconds, ending its process " + std::to_string(pid));
    if (!Process::open(pid).terminate(1))
        KYV_LOG(LOG_ERROR, "Unable to end core process " + std::to_string(pid));
}

void KYVWatchDog::restartCore()
{
    KYV_LOG(LOG_INFO, "Restarting core");
    std::atomic<bool> done{false};
    std::thread reaper;
    // With no running process there is nothing to end, so no helper thread is started.
    if (const uint32_t pid = runningProcessOf(*m_core))
        reaper = std::thread([this, pid, &done] { stopFrozenCore(pid, done); });
    const bool restarted = m_core->restartService(kStopTries) != 0;
    // Set before the join, so the helper leaves at its next look and does not wait out the whole
    // limit. The join is needed because the helper holds a reference to this local flag.
    done = true;
    if (reaper.joinable())
        reaper.join();
    if (!restarted)
        KYV_LOG(LOG_ERROR, "Unable to restart core service");
    // Failed restarts count too. The test is for equality, so the setting is written when the
    // limit is reached and not again by later restarts, until the count has been reset.
    if (++m_restartCount == kMaxRestarts) {
        KYV_LOG(LOG_INFO, "restart count exceeded maximum, setting WaitingForCore");
        VTSettings::saveSetting("WaitingForCore", "1");
    }
}

// Ends the watchdog for good. The exit flag goes up first, and the pause gives running threads
// time to see it. No thread may still be in waitForNextStep when the object is deleted at the end.
void KYVWatchDog::shutdown()
{
    KYV_LOG(LOG_INFO, "WatchDog shutting down");
    setExiting();
    HostClock::sleepFor(std::chrono::milliseconds(1000));
    if (KYVWatchDog* watchdog = theInstance) {
        // The socket is finished and joined before the object goes, because its callbacks hold a
        // pointer to it. The logger stays up until then for whatever they still write.
        watchdog->m_socket->finalize();
        watchdog->m_socket->join();
        watchdog->m_socket.reset();
    }
    KYVLogger::shutdown();
    VTCurl::globalCleanup();
    delete theInstance;
    theInstance = nullptr;
}

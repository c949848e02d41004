/*
 * Keeps the updater connected to the core service, installs the core when it is missing and tells
 * it when an update is ready. The constructor connects, runs a first step, installs the core if
 * needed and then starts two background threads. After that the service loop alternates between
 * tick(), which acts and records the state it found, and waitForNextStep(), which derives the next
 * due time from that state. Notifications from the core arrive through a socket callback and
 * change the flags these steps read. The strings shared between threads are guarded by their own
 * mutex.
 */
#include "updater/VTUpdater.h"

#include "common/CommandSocketProtocol.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/NameTables.h"
#include "corelib/VTSettings.h"
#include "platform/system/HostClock.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

using kyv::platform::HostClock;

std::unique_ptr<VTUpdater>& instanceHolder()
{
    static std::unique_ptr<VTUpdater> instance;
    return instance;
}

std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

int64_t now()
{
    return HostClock::unixTime();
}

// The published port; none for an empty value or one that is not a port.
std::optional<int> portOf(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // strtol reports overflow only through errno and never resets it, hence the zero beforehand.
    // The end pointer must reach the terminator: "8080" gives 8080, while "80x" and "70000" give
    // none. "0" passes as port 0.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > 65535)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

VTUpdater& VTUpdater::getInstance()
{
    // The constructor runs under this lock, so other callers wait until the updater is complete,
    // and nothing the constructor calls on this thread may call getInstance, as the mutex is not
    // recursive. If the constructor throws, the holder stays empty and the next call tries again.
    std::lock_guard lock(instanceMutex());
    auto& instance = instanceHolder();
    if (!instance)
        instance.reset(new VTUpdater);
    return *instance;
}

void VTUpdater::destroyInstance()
{
    // Only the move happens under the lock. The destructor joins threads, and joining while
    // holding the mutex would deadlock if one of them were waiting for it.
    std::unique_ptr<VTUpdater> gone;
    {
        std::lock_guard lock(instanceMutex());
        gone = std::move(instanceHolder());
    }
    gone.reset();
}

bool VTUpdater::isShuttingDown()
{
    return isExiting();
}

VTUpdater::VTUpdater()
    : m_socket(std::make_unique<KYVSocket>()),
      m_coreService(std::make_unique<KYVServiceManager>(KYVServiceManager::kCoreServiceName))
{
    KYVServiceManager(kServiceName)
        .setFailureActions(kFailureResetSeconds,
                           {kFailureRestartDelayMs, kFailureRestartDelayMs, kFailureRestartDelayMs});
    KYVLogger::init("UPDATER", m_developerMode, LOG_FILE_UPDATER);
    // Must exist before the socket starts, because the connection callback set next uses it
    // without a null test.
    m_wait = std::make_unique<ServiceWait>(HostClock::realTime(kTick));
    m_socket->setConnectionCallback([this] { m_wait->wake(); });
    readSettings();
    KYV_LOG(LOG_INFO, "Logger initialized, Initializing socket");
    // A failed start is not fatal: tick() tries the connection again.
    if (m_socket->start(this, notificationTrampoline) != 0)
        KYV_LOG(LOG_ERROR, "Main: Could not connect to core, will keep trying.");
    KYV_LOG(LOG_INFO, "Done initializing socket, Checking if core needs to be installed or upgraded");
    tick();
    installMissingCore();
    deleteOldUpdaterFiles();
    startThreads();
    KYV_LOG(LOG_INFO, "Done initializing updater.");
    m_checkTrigger.set(1);
}

VTUpdater::~VTUpdater()
{
    // The flag goes up before the joins so that code watching it can finish. A thread that could
    // not be started is not joinable and is skipped. The socket is then shut down and joined
    // before it is destroyed, as its callbacks use this object, and the logger closes after it.
    setExiting();
    if (m_versionThread.joinable())
        m_versionThread.join();
    if (m_waitThread.joinable())
        m_waitThread.join();
    m_socket->finalize();
    m_socket->join();
    m_socket.reset();
    KYVLogger::shutdown();
    VTCurl::globalCleanup();
}

void VTUpdater::notificationTrampoline(void* user, const char* text)
{
    static_cast<VTUpdater*>(user)->onCoreNotification(text);
}

void VTUpdater::installMissingCore()
{
    if (m_coreService->serviceExists())
        return;
    KYV_LOG(LOG_INFO, "Core is not yet installed, installing it now");
    int failures = 0;
    // With a limit of three, the third failure sets m_fullReinstall, the loop makes a fourth
    // attempt with it set, and a failure of that one ends it. If the flag is already set when an
    // attempt fails, there are no further tries.
    while (!isExiting() && !installCoreService()) {
        if (m_fullReinstall)
            break;
        KYV_LOG(LOG_INFO, "Core installation failed, trying up to 3 times");
        if (++failures >= kCoreInstallTries) {
            KYV_LOG(LOG_INFO, "Core installation failed 3 times, running installer again");
            m_fullReinstall = true;
        }
    }
}

void VTUpdater::startThreads()
{
    // Each thread has its own try block, so a failure to create one does not keep the other from
    // starting, and the updater runs on without it.
    try {
        m_versionThread = std::thread(&VTUpdater::getVersion, this);
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "Server: Could not create thread to check version api.");
    }
    try {
        m_waitThread = std::thread(&VTUpdater::waitAnHour, this);
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "Server: Could not create thread to wait one hour between api calls.");
    }
}

void VTUpdater::tick()
{
    const std::string udid = VTSettings::getSetting("UDID");
    const auto port = portOf(VTSettings::getSetting("winCoreListPort"));
    // Taken before the port test: the version check needs it most when the
    // core is down and no port is published.
    {
        std::lock_guard lock(m_textMutex);
        // An empty setting does not erase the last known identifier, and the curl client is told
        // only about a change.
        if (!udid.empty() && udid != m_udid) {
            m_udid = udid;
            m_curl.setUDID(udid);
        }
    }
    // These two flags are what nextStep() goes by after the early returns below; clearing
    // m_connected first keeps an old connection state from surviving them.
    m_portPublished = port.has_value();
    m_connected = false;
    if (!port)
        return;
    m_socket->setPort(*port);
    readSettings();

    if (m_installing || m_manualUpdate) {
        KYV_LOG(LOG_TRACE, "Installing an update, so not connecting to core");
        // Zero means that no installation is being timed; the first tick that sees one starts the
        // count.
        if (m_installingSince == 0)
            m_installingSince = now();
        if (now() - m_installingSince > kInstallHangSeconds) {
            KYV_LOG(LOG_WARN, "Updating for more than 5 minutes, restarting version thread");
            restartVersionThread();
            // Once per hang: the next tick starts counting again.
            m_installingSince = 0;
        }
        return;
    }
    m_installingSince = 0;
    // Only on a live connection and without retry: while the core is down a
    // retrying send would hold the loop, and the resend covers a miss.
    m_connected = m_socket->ensureConnected();
    if (m_connected)
        sendUpdateReadyWhenDue();
}

ServiceWait::Clock::time_point VTUpdater::nextStep() const
{
    const auto steadyNow = ServiceWait::Clock::now();
    // A limit in seconds of the host's clock, from the second after it; no
    // sooner than one tick, so that a step never repeats at once.
    const auto after = [&](int64_t dueAt) {
        // A time already past gives 0 seconds left, which the lower limit raises to one tick. A
        // step due at 1301 when it is 1290 waits 11 seconds of host time, converted by realTime.
        const int64_t left = std::max<int64_t>(dueAt - now(), 0);
        const auto wait = std::max(HostClock::realTime(std::chrono::seconds(left)), HostClock::realTime(kTick));
        return steadyNow + std::chrono::duration_cast<ServiceWait::Clock::duration>(wait);
    };
    // The latest possible time point means no timed step at all: the loop then sleeps until
    // something wakes it.
    if (!m_portPublished)
        return ServiceWait::Clock::time_point::max();
    if (m_installing || m_manualUpdate) {
        const int64_t since = m_installingSince;
        // The extra second matches the strict comparison in tick(). With a limit of 300 and a
        // start at 1000, 1300 is not yet over the limit but 1301 is; waking at 1300 would find
        // nothing to do.
        return since == 0 ? after(0) : after(since + kInstallHangSeconds + 1);
    }
    if (!m_connected)
        return after(0);
    if (m_updateReady)
        return after(m_updateReadySentAt + kUpdateReadyResendSeconds + 1);
    return ServiceWait::Clock::time_point::max();
}

void VTUpdater::waitForNextStep()
{
    m_wait->waitUntil(nextStep());
}

void VTUpdater::wakeServiceLoop()
{
    // The wait object is made inside the constructor, so a call before that point has nothing to
    // wake.
    if (m_wait)
        m_wait->wake();
}

void VTUpdater::sendUpdateReadyWhenDue()
{
    if (!m_updateReady || now() - m_updateReadySentAt <= kUpdateReadyResendSeconds)
        return;
    // The time is noted whether or not the send succeeded, so a lost message is repeated only
    // after the resend interval, not on the next tick.
    m_socket->sendCommand(cmdUpdateReady, 1, false);
    m_updateReadySentAt = now();
}

void VTUpdater::onCoreNotification(const char* text)
{
    if (!m_socket || text == nullptr)
        return;
    rapidjson::Document record;
    record.Parse(text);
    if (record.HasParseError() || !record.IsObject()) {
        KYV_LOG(LOG_TRACE, "Notification from core is not valid json");
        return;
    }
    const auto code = record.FindMember("code");
    if (code == record.MemberEnd() || !code->value.IsNumber()) {
        KYV_LOG(LOG_ERROR, "code value of core notification is invalid");
        return;
    }
    // A number that is no 32-bit integer is no code the core sends.
    const int codeValue = code->value.IsInt() ? code->value.GetInt() : -1;
    const auto stateMember = record.FindMember("state");
    // A missing state, or one that is no 32-bit integer, becomes -1, which the state-change branch
    // rejects.
    const int state = stateMember != record.MemberEnd() && stateMember->value.IsInt() ? stateMember->value.GetInt() : -1;

    if (codeValue == notifyStateChanged) {
        if (state == -1) {
            KYV_LOG(LOG_ERROR, "state value of core notification is invalid");
            return;
        }
        // The exchange stores the new state and returns the old one in a single atomic step, so a
        // repeated state stops here and is neither logged nor acted on twice.
        if (m_lastVpnState.exchange(state) == state)
            return;
        KYV_LOG(LOG_INFO, "Core vpn state changed to " + vpnStateToString(state));
        if ((state == 1 || state == 2) && m_verifyFailed) {
            KYV_LOG(LOG_INFO, "Connected or connecting, resetting verify failed to false");
            m_verifyFailed = false;
        }
        // The installer is replacing the product: the core goes, and so do we.
        if (state == 6 && m_updateReady)
            setExiting();
    } else if (codeValue == notifyVerifyFailed) {
        // Here 0 stands for a failed verification; any other state clears the flag.
        if (state == 0) {
            m_verifyFailed = true;
            KYV_LOG(LOG_INFO, "Verify failed, waiting to check for updates");
        } else {
            m_verifyFailed = false;
            KYV_LOG(LOG_INFO, "Registration success, resetting verify failed to false");
        }
    }
}

std::string VTUpdater::udid() const
{
    // The copy is made under the lock and returned by value, so the caller holds no reference to a
    // string that tick() may replace meanwhile. The two path getters below work the same way.
    std::lock_guard lock(m_textMutex);
    return m_udid;
}

std::string VTUpdater::versionPath() const
{
    std::lock_guard lock(m_textMutex);
    return m_versionPath;
}

std::string VTUpdater::upgradePath() const
{
    std::lock_guard lock(m_textMutex);
    return m_upgradePath;
}

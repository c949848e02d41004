/*
 * Builds the core's central server object, brings it up from the stored settings and shuts it down
 * again. The constructor picks the host names, takes over pauses that outlive a restart, and
 * prepares the phase steps and job services before it starts the threads. The other methods change
 * state while those threads run, so the UDID has its own mutex and the network watch flag is
 * swapped atomically.
 */
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/KYVDatabase.h"
#include "core/server/SocketMessages.h"
#include "core/protection/NetworkChangeWatcher.h"
#include "core/server/VTSocket.h"
#include "core/sync/JobTiming.h"
#include "core/sync/ReauthTimer.h"
#include "core/sync/heartbeat.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTCurl.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"
#include "version/ProductVersion.h"

#include <json-c/json.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

std::atomic<int64_t> connectTime{0};

namespace {

// Built-in back-end hosts and their internal-test counterparts.
struct Hosts {
    const char* api;
    const char* ws;
    const char* download;
    const char* auth;
    const char* thrust;
};
// Built-in host names are build settings (cmake/KyvBuildSettings.cmake).
constexpr Hosts kHosts{KYV_DEFAULT_API_HOST, KYV_DEFAULT_WEBSOCKET_HOST, KYV_DEFAULT_DOWNLOAD_HOST,
                       KYV_DEFAULT_AUTH_HOST, KYV_DEFAULT_PUBLIC_API_HOST};
constexpr Hosts kTestHosts{KYV_TEST_API_HOST, KYV_TEST_WEBSOCKET_HOST, KYV_TEST_DOWNLOAD_HOST, KYV_TEST_AUTH_HOST,
                           KYV_TEST_PUBLIC_API_HOST};

// sc takes the reset period in seconds and the delays in milliseconds: 432000 is five days, 5000
// is five seconds. It needs the blank after each equals sign.
constexpr const char* kFailureActionsCommand =
    "sc failure \"KYV Connect\" reset= 432000  actions= restart/5000/restart/5000/restart/5000";

// The machine's clock, which a simulated host may move on.
int64_t now()
{
    return kyv::platform::SystemInfo::unixTime();
}

// An unsigned decimal text; nothing for text that is not one.
std::optional<uint64_t> unsignedNumber(const std::string& text)
{
    // Checked by hand because stoull alone would take "-5" or " 5" and read "12ab" as 12. What is
    // left to throw is a number over 18446744073709551615.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<VTServer>& VTServer::instance()
{
    static std::shared_ptr<VTServer> server;
    static std::once_flag once;
    // A thread that calls this during construction waits until the constructor is done, so the
    // constructor must not call it on its own thread. Once the returned reference is reset, later
    // calls give an empty pointer, not a new server.
    std::call_once(once, [] { server = std::make_shared<VTServer>(); });
    return server;
}

VTServer::VTServer()
    : m_curl(std::make_unique<VTCurl>()),
      m_vpnConn(std::make_unique<VTVPNConn>()),
      m_phaseMachine(Startup),
      m_strand(asio::make_strand(m_taskPool.get_executor()))
{
    selectHostDefaults();
    m_connectResetApis = {Home, Ovpn, WireGuard, WaitAMinute, Certificate, Identity};

    VTSettings::deleteSetting("winCoreListPort");
    checkUptime();
    selectHosts();
    readPauseState();
    connectTime = now();

    m_developerMode = VTSettings::getSetting(DevOverrides::kDeveloperSwitch) == "1";
    KYVLogger::init("CORE", m_developerMode, LOG_FILE_CORE);
    KYV_LOG(LOG_DEBUG, std::string("Core starting, version: ") + kyv::productVersion());
    // A tester's own limit for the stop, so that a stuck stop ends in seconds.
    if (m_developerMode) {
        // Text that is no number reads as 0 and leaves the limit as it was.
        if (const int limit = std::atoi(VTSettings::getSetting("shutdownLimitSeconds").c_str()); limit > 0)
            setShutdownLimitSeconds(limit);
    }

    m_settingsDb = std::make_unique<KYVDatabase>(Settings);
    loadHealthCheckSettings();

    VTProcess::launchCommand(kFailureActionsCommand);
    registerPhaseSteps();
    buildJobServices();
    const bool lztPaused = readLztPauseState();
    startThreads();
    // Pausing wakes the LAN zero trust worker and waits for it, so the
    // threads must exist first.
    if (lztPaused)
        setLztPaused(true, false);
}

VTServer::~VTServer()
{
    if (m_vpnConn)
        finalizeVPN();
    m_settingsDb.reset();
    // A waiting timer would keep the pool's join waiting.
    if (m_reauthTimer)
        m_reauthTimer->stop();
    // Lets tasks already posted finish; the pool's own destructor would stop it and drop those
    // still waiting.
    m_taskPool.join();
}

namespace {

BackendHosts::Names namesOf(const Hosts& hosts)
{
    // The API host fills both the first and the fourth name; the order must match
    // BackendHosts::Names.
    return {hosts.api, hosts.ws, hosts.download, hosts.api, hosts.auth, hosts.thrust};
}

} // namespace

void VTServer::selectHostDefaults()
{
    m_serverNames.set(namesOf(kHosts));
}

// Any text in veltoInternal, even "0", picks the test hosts, while testMode has to be exactly "1".
// testMode is looked at last, so its names win when both are set.
void VTServer::selectHosts()
{
    if (!VTSettings::getSetting("veltoInternal").empty()) {
        KYV_LOG(LOG_DEBUG, "VTServer::VTServer: Using test server names.");
        m_serverNames.set(namesOf(kTestHosts));
        m_curl->setServerName(kTestHosts.api);
    }
    if (VTSettings::getSetting("testMode") == "1") {
        m_serverNames.set({});
        m_curl->setServerName("");
    }
}

void VTServer::readPauseState()
{
    std::string pauseUntil = VTSettings::getSetting("pauseUntil");
    if (!pauseUntil.empty()) {
        KYV_LOG(LOG_DEBUG, "found pauseUntil: " + pauseUntil + " not resuming SASE");
        // An unreadable time counts as no timed pause.
        if (auto until = unsignedNumber(pauseUntil); until && *until != 0) {
            m_paused = true;
            m_pauseUntil = static_cast<int64_t>(*until);
        }
    }
    if (VTSettings::getSetting("pauseUntilRestart") == "1") {
        KYV_LOG(LOG_DEBUG, "found pauseUntilRestart not resuming SASE");
        m_paused = true;
        m_pauseUntilRestart = true;
    }
}

bool VTServer::readLztPauseState()
{
    std::string resume = VTSettings::getSetting("lztResumeTime");
    if (resume.empty())
        return false;
    // An unreadable time counts as a pause that is over.
    auto until = unsignedNumber(resume);
    // The time must lie ahead: with the clock at 1000, a stored 1001 keeps the pause and a stored
    // 1000 ends it.
    if (until && static_cast<int64_t>(*until) > now()) {
        KYV_LOG(LOG_INFO, "LZT was paused previously, continuing pause state");
        storeLztResumeTime(static_cast<int64_t>(*until));
        return true;
    }
    clearLztPause();
    return false;
}

std::string VTServer::getUDID()
{
    // The copy is made under the lock, so the caller's text stays whole while setUDID replaces the
    // member.
    std::lock_guard lock(m_udidMutex);
    return m_udid;
}

void VTServer::setUDID(const std::string& udid)
{
    {
        // The lock covers only the compare and the store, so the calls after it can use getUDID
        // without blocking on a mutex this thread holds. An unchanged value is neither saved nor
        // passed on again.
        std::lock_guard lock(m_udidMutex);
        if (udid == m_udid)
            return;
        m_udid = udid;
    }
    JobTiming::preconditionsChanged();
    VTSettings::saveSetting("UDID", udid);
    if (m_vpnConn)
        m_vpnConn->setUDID(udid);
    m_curl->setUDID(udid);
    if (!m_verifyFailed)
        KYVLogger::importInstallerLogs();
}

void VTServer::updateDevSettings()
{
    DevOverrides::Targets targets;
    targets.setTestMode = [this](bool on) { m_curl->setTestMode(on); };
    targets.setCurlDebug = [](bool on) { VTCurl::setCurlDebug(on); };
    targets.setPlainText = [](bool on) { KYVLogger::setPlainText(on); };
    targets.localLogLevel = &m_logLevelFromGui;
    targets.setDeveloperMode = [this](bool on) { m_developerMode = on; };
    // The lambda uses m_vpnConn unchecked, so it is set only when there is one.
    if (m_vpnConn)
        targets.setVpnRestrict = [this](const std::string& value) { m_vpnConn->setVpnRestrict(value); };
    m_devOverrides.update(targets);
}

bool VTServer::startWatchingNetworkEvents()
{
    KYV_LOG(LOG_INFO, "watching for network events");
    // Set ahead of watchingChanged, so a watcher it wakes finds the flag true. The exchange gives
    // the earlier state in the same step, which the caller gets back.
    const bool was = m_watchingNetworkEvents.exchange(true);
    NetworkChangeWatcher::watchingChanged();
    return was;
}

void VTServer::stopWatchingNetworkEvents()
{
    KYV_LOG(LOG_INFO, "not watching for network events");
    m_watchingNetworkEvents = false;
}

// On when nothing is stored. strtol reads text that does not start with a number as 0, so "no"
// means off, as "0" does.
bool isSsoFeatureEnabled()
{
    const std::string value = VTSettings::getSetting("ssoFeatureEnabled");
    if (value.empty())
        return true;
    return std::strtol(value.c_str(), nullptr, 10) != 0;
}

// Two digits a byte, high half first: 0x1F gives "1F". Null data gives empty text whatever the
// length.
std::string bytesToUpperHex(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (!data)
        return text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

void checkIpsecAdapterCallback(VTServer& server)
{
    if (server.m_vpnConn)
        server.m_vpnConn->checkIPSecAdapter(false);
}

void handleLocalLoggingCommand(VTServer&, json_object* command)
{
    // The member has to be a JSON integer; true or "1" counts as invalid, as does a missing
    // command object.
    json_object* enable = nullptr;
    if (command && json_object_object_get_ex(command, "enable", &enable) && json_object_is_type(enable, json_type_int))
        KYV_LOG(LOG_DEBUG, json_object_get_int64(enable) != 0 ? "Main: Enabling local logging mode" : "Main: Disabling local logging mode");
    else
        KYV_LOG(LOG_ERROR, "Main: Invalid command for local logging enable/disable");
}

// The commands the front ends, the watchdog and the updater send over the
// command socket.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/ClientFolders.h"
#include "core/server/SocketCommandReader.h"
#include "core/server/SocketMessages.h"
#include "core/sync/Certificates.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"

#include <json-c/json.h>

#include <cctype>
#include <ctime>

namespace {

// The restarts the quit command asks PowerShell for end the service itself;
// the command thread must not wait on them for ever.
constexpr int64_t kRestartLimitNs = 60 * VTProcess::kNanosPerSecond;
// Waits for a companion service to stop, each up to ten seconds.
constexpr uint32_t kServiceStopTries = 30;
// The longest pause a client may ask for, in minutes (a year): longer ones
// are cut to it, so that no pause end lies beyond what a time can hold.
constexpr int64_t kMaxPauseMinutes = 366 * 24 * 60;

// Only the upper end is cut: 1,000,000 minutes becomes 527,040 (366 * 24 * 60), while zero and
// negative values pass through unchanged. Both callers deal with values below 1 before they get
// here, and multiply by 60 only afterwards, so the product stays at or below 31,622,400 seconds.
int64_t clampedPauseMinutes(int64_t minutes, const char* what)
{
    if (minutes <= kMaxPauseMinutes)
        return minutes;
    KYV_LOG(LOG_WARN, std::string(what) + ": pause of " + std::to_string(minutes) + " minutes cut to " + std::to_string(kMaxPauseMinutes));
    return kMaxPauseMinutes;
}

// The machine's clock, which a simulated host may move on.
int64_t now()
{
    return kyv::platform::SystemInfo::unixTime();
}

// Empty when the member is missing or is not a JSON integer, so "minutes": "30" sent as a string
// counts as not sent. Callers choose their own fallback.
std::optional<int64_t> intMember(const SocketCommand& command, const char* name)
{
    json_object* member = nullptr;
    // The lookup only lends the member, which stays owned by the command's object, so nothing is
    // released here.
    if (!json_object_object_get_ex(command.object.get(), name, &member) || !json_object_is_type(member, json_type_int))
        return std::nullopt;
    return json_object_get_int64(member);
}

std::optional<std::string> stringMember(const SocketCommand& command, const char* name)
{
    json_object* member = nullptr;
    if (!json_object_object_get_ex(command.object.get(), name, &member)
        || !json_object_is_type(member, json_type_string))
        return std::nullopt;
    // Built from pointer and length rather than up to the first NUL, so a string with an embedded
    // NUL arrives whole and later checks see all of it. The copy does not depend on the command's
    // object staying alive.
    return std::string(json_object_get_string(member), static_cast<size_t>(json_object_get_string_len(member)));
}

// Failures are logged and not returned, so the quit sequence goes on to its next step whether or
// not this restart worked.
void runRestartCommand(const std::string& command, const std::string& what)
{
    KYV_LOG(LOG_DEBUG, "processSocketCommand: Running command: " + command);
    std::string output;
    std::string errors;
    const int64_t exitCode = VTProcess::runProcess(command, &output, &errors, u"", kRestartLimitNs, kRestartLimitNs);
    if (!output.empty() || !errors.empty())
        KYV_LOG(LOG_ERROR, "processSocketCommand: restart " + what + " output: " + output + " errors: " + errors);
    if (exitCode != 0)
        KYV_LOG(LOG_INFO, "processSocketCommand: exitCode of restart " + what + " is " + std::to_string(exitCode));
}

} // namespace

// The reader and its handlers are built anew for each block. The handlers hold references to this
// call's locals, so neither they nor the reader may be kept beyond it.
void VTServer::processSocketCommand(const char* block, const CommandSender& sender)
{
    // An update-ready notice lives for the block it came in.
    bool updateReady = false;
    SocketCommandReader reader([this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); },
                               [this](const std::string& version) {
                                   std::lock_guard lock(m_guiVersionMutex);
                                   m_guiVersion = version;
                               });
    // The flag is read when the command runs, not when the handler is set. An update-ready command
    // with state 1 followed by a status command in the same block makes the status repeat the
    // notice; a status in a later block starts from false again.
    reader.setHandler(cmdStatus, [this, &updateReady](const SocketCommand&) { cmdStatusCommand(updateReady); });
    reader.setHandler(socketCommands::cmdStart, [this](const SocketCommand&) {
        // The refresh flags go up before the phase can change, so that workers woken by the
        // connecting phase already find the request for fresh answers.
        requestConnectionRefresh();
        cmdStart();
    });
    reader.setHandler(cmdStop, [this](const SocketCommand& command) { processStopCommand(command); });
    reader.setHandler(cmdSetUDID, [this](const SocketCommand& command) { cmdSetUdid(command); });
    reader.setHandler(cmdLogLevel, [this](const SocketCommand& command) {
        if (auto level = intMember(command, "level")) {
            m_logLevelFromGui = true;
            KYVLogger::setLogLevel(static_cast<LogLevel>(*level));
        } else {
            KYV_LOG(LOG_ERROR, "Main: Invalid command for log level");
        }
    });
    reader.setHandler(cmdPauseBeats, [](const SocketCommand& command) {
        if (!intMember(command, "pause"))
            KYV_LOG(LOG_ERROR, "Main: Invalid command for pause fscan");
    });
    reader.setHandler(cmdEnableLocalLogging, [this](const SocketCommand& command) {
        handleLocalLoggingCommand(*this, command.object.get());
    });
    reader.setHandler(cmdRegister, [this](const SocketCommand& command) { processRegisterCommand(command.object.get()); });
    reader.setHandler(cmdRetryNow, [this](const SocketCommand&) {
        for (int id = 0; id < kApiCount; ++id) {
            // The lock is taken per flag and is free again before the call below the loop, which
            // comes only once the flags of all the APIs are up.
            std::lock_guard lock(m_retryNowMutex);
            m_retryNow[static_cast<size_t>(id)] = true;
        }
        KYVAPIs::retryNowRaised();
    });
    reader.setHandler(cmdReconnect, [this](const SocketCommand&) {
        if (!m_phaseMachine.isConnected()) {
            KYV_LOG(LOG_INFO, "CONNECTION: Gui sent reconnect but not connected, ignoring");
            return;
        }
        KYV_LOG(LOG_INFO, "CONNECTION: Disconnecting because gui sent reconnect command");
        requestConnectionRefresh();
        reconnectVPN();
    });
    // Only state 1 counts as ready. Any other state takes back a notice given earlier in the
    // block, and the front end gets the number as it was sent. Once a quit was asked for, nothing
    // is passed on.
    reader.setHandler(cmdUpdateReady, [this, &updateReady](const SocketCommand& command) {
        if (m_quitRequested) {
            KYV_LOG(LOG_INFO, "Not notifying gui update ready because core is quitting");
            return;
        }
        updateReady = command.state == 1;
        if (updateReady)
            KYV_LOG(LOG_INFO, "SOCKET: Got update ready notification from updater, sending to gui: 1");
        else
            KYV_LOG(LOG_INFO, "SOCKET: Got update not ready notification, (version reverted), sendingto gui: "
                                  + std::to_string(command.state));
        notifyGUI(notifyUpdateReady, command.state, nullptr);
    });
    reader.setHandler(cmdQuit, [this](const SocketCommand&) { processQuitCommand(); });
    reader.setHandler(socketCommands::cmdZipLogs, [this](const SocketCommand& command) { cmdZipLogs(command); });
    reader.setHandler(cmdCheckIdentity, [this](const SocketCommand&) {
        // Raised before the trigger fires: the other way round, the identity worker could wake and
        // ask for its answer before the refresh request is visible.
        m_refreshCache[Identity] = true;
        trigger(Identity).set(1);
    });
    // Blocks until the logout worker is done or the process exits, so later commands in the block
    // wait for it.
    reader.setHandler(cmdSignOut, [this](const SocketCommand&) { fireAndWait(Logout); });
    reader.setHandler(socketCommands::cmdPauseLzt, [this](const SocketCommand& command) { cmdPauseLzt(command); });
    reader.setHandler(cmdOpenGlMissing, [this](const SocketCommand&) { m_openGlMissing = true; });
    reader.setHandler(cmdRegistrationResultRequest, [this](const SocketCommand&) {
        std::string result;
        {
            // Copied under the lock and sent after it is released, so that a slow client cannot
            // hold up a thread that wants to store a new result. An empty result gets no reply.
            std::lock_guard lock(m_registrationResultMutex);
            result = m_registrationResult;
        }
        if (!result.empty())
            notifyGUI(notifyRegistrationResult, 0, result.c_str());
    });
    reader.setHandler(cmdUnlock, [this](const SocketCommand&) {
        // From here on, status and start commands answer with the verify-failed notice, and start
        // no longer connects. The result text is "0" when the lock came off both services and "1"
        // otherwise.
        m_verifyFailed = true;
        notifyGUI(notifyOperationResult, cmdUnlock, unlockServices() ? "0" : "1");
    });
    reader.setHandler(cmdUninstallElastic, [this](const SocketCommand&) {
        notifyGUI(notifyOperationResult, cmdUninstallElastic, Certificates::uninstallCA() ? "1" : "0");
    });
    reader.processBlock(block ? block : "", sender);
}

// The first matching state decides the answer: a failed verification hides everything else, then
// comes any reason to be paused, then normal running. The sign-on check at the end runs after each
// of the three.
void VTServer::cmdStatusCommand(bool updateReady)
{
    if (updateReady && !m_quitRequested)
        notifyGUI(notifyUpdateReady, 1, nullptr);
    if (m_verifyFailed) {
        KYV_LOG(LOG_INFO, "SOCKET: Notifying gui that verify failed");
        notifyGUI(notifyVerifyFailed, 0, nullptr);
    } else if (shouldBePaused()) {
        KYV_LOG(LOG_INFO, "SOCKET: Notifying gui that core is paused");
        // The core-paused notice is kept for the portal's pause. Other reasons, such as the user's
        // stop or a pause time still ahead, reach the front end only through the full status.
        if (m_pauseConnection)
            notifyGUI(notifyCorePaused, 0, nullptr);
        sendFullStatus();
    } else {
        if (m_pausedReceived)
            notifyGUI(notifyStartPaused, m_paused ? 1 : 0, nullptr);
        sendFullStatus();
        if (m_disableUI) {
            KYV_LOG(LOG_DEBUG, "SOCKET: m_disableUI set, so telling gui to shut down");
            notifyGUI(notifyQuit, 0, nullptr);
        } else if (const std::string mac = gatewayMac(); !mac.empty()) {
            notifyGUI(notifyMacAddress, 0, mac.c_str());
        }
    }
    // The running check keeps repeated status commands from pushing the expiry back. With the
    // clock at 1,000 the timer is set for 1,005, and a status at 1,003 leaves it there.
    if (m_authLevel != 2 && m_ssoEnabled && !isReauthTimerRunning()) {
        KYV_LOG(LOG_DEBUG, "SSO: Starting reauth timer (5s) from status command.");
        startReauthTimer(now() + 5);
    }
}

void VTServer::cmdStart()
{
    // The refusals come first and leave the stored pause as it is. A start during startup,
    // connecting or exit changes no phase either.
    if (m_verifyFailed) {
        KYV_LOG(LOG_INFO, "SOCKET: Notifying gui that verify failed from start command");
        notifyGUI(notifyVerifyFailed, 0, nullptr);
    } else if (m_pauseConnection) {
        KYV_LOG(LOG_INFO, "SOCKET: Not starting vpn connection because we are paused by portal");
        notifyGUI(notifyCorePaused, 0, nullptr);
    } else if (!m_phaseMachine.isStartupOrConnecting() && !isExiting()) {
        if (m_vpnConn)
            m_vpnConn->clearFailureFlags();
        // The settings outlast the process, so they are cleared along with the live values;
        // otherwise the old pause would still be on record after a restart. Assigning the live
        // values also wakes the timers, which may be waiting for the old end.
        VTSettings::deleteSetting("pauseUntil");
        VTSettings::deleteSetting("pauseUntilRestart");
        m_pauseUntil = 0;
        m_pauseUntilRestart = false;
        resetConnectStamps();
        KYV_LOG(LOG_INFO, "SOCKET: Switching to connecting phase because gui sent start command");
        m_phaseMachine.setConnecting();
        m_stopWaitingAMinute = true;
    }
    // Reached on every path, so even a start that was refused lifts the user's stop.
    m_userStopped = false;
}

// The tunnel is stopped first and the length of the pause is settled afterwards. A command without
// usable minutes therefore still disconnects, and leaves the pause times as they were.
void VTServer::processStopCommand(const SocketCommand& command)
{
    m_userStopped = true;
    stopWatchingNetworkEvents();
    // A stop while already paused skips the phase change and only sets a new pause length.
    if (!m_phaseMachine.isPaused()) {
        KYV_LOG(LOG_INFO, "CONNECTION: Disconnecting because gui sent stop command");
        m_phaseMachine.setPaused();
        m_stopWaitingAMinute = true;
    }
    const std::optional<int64_t> minutes = intMember(command, "minutes");
    if (!minutes) {
        KYV_LOG(LOG_WARN, "No minutes sent in stop command");
        return;
    }
    KYV_LOG(LOG_DEBUG, "Pausing for " + std::to_string(*minutes) + " minutes");
    // Zero or negative minutes mean a pause until restart, not no pause. With 30 minutes, the
    // pause ends 1,800 seconds from now.
    if (*minutes < 1) {
        m_pauseUntil = 0;
        VTSettings::saveSetting("pauseUntilRestart", "1");
        m_pauseUntilRestart = true;
    } else {
        m_pauseUntil = now() + 60 * clampedPauseMinutes(*minutes, "Stop command");
        m_pauseUntilRestart = false;
        VTSettings::saveSetting("pauseUntil", std::to_string(m_pauseUntil.load()));
    }
}

// A device identifier travels as a host name, a setting and a header value:
// letters, digits and inner hyphens only.
bool isWellFormedUdid(const std::string& udid)
{
    // The empty test must stay first, since front() and back() are undefined on an empty string.
    if (udid.empty() || udid.size() > 64 || udid.front() == '-' || udid.back() == '-')
        return false;
    for (char c : udid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

void VTServer::cmdSetUdid(const SocketCommand& command)
{
    KYV_LOG(LOG_DEBUG, "Main: Setting UDID");
    // The lower-case name is tried only when "UDID" is missing or not a string. An empty "UDID"
    // does not fall back to it and is refused below.
    std::optional<std::string> udid = stringMember(command, "UDID");
    if (!udid)
        udid = stringMember(command, "udid");
    if (!udid) {
        KYV_LOG(LOG_ERROR, "Main: Could not parse UDID string.");
        return;
    }
    // An empty or odd identifier would break every request and the bridge link.
    if (!isWellFormedUdid(*udid)) {
        KYV_LOG(LOG_ERROR, "Main: Refusing empty or malformed UDID.");
        return;
    }
    setUDID(*udid);
}

void VTServer::processQuitCommand()
{
    KYV_LOG(LOG_INFO, "CONNECTION: Gui told us to quit, so quitting");
    // Set before the slow restarts, so that update notices are held back while they run.
    m_quitRequested = true;
    // A non-empty setting spares only the watchdog and the updater; the agent and the core are
    // restarted either way.
    if (!VTSettings::getSetting("disableWatchdog").empty()) {
        KYV_LOG(LOG_INFO, "not restarting watchdog as an install is in progress");
    } else {
        KYV_LOG(LOG_INFO, "Restarting watchdog first");
        // A missing service manager counts as a failed restart. With 30 tries of up to ten
        // seconds, the wait for a stop can last about five minutes.
        if (!m_watchdogService || m_watchdogService->restartService(kServiceStopTries) == 0)
            KYV_LOG(LOG_ERROR, "Restarting watchdog failed");
        KYV_LOG(LOG_INFO, "Restarting updater next");
        if (!m_updaterService || m_updaterService->restartService(kServiceStopTries) == 0)
            KYV_LOG(LOG_ERROR, "Restarting updater failed");
    }
    KYV_LOG(LOG_INFO, "processSocketCommand: restarting kyvagentv2 so windows will restart new one");
    runRestartCommand("powershell.exe -NonInteractive Get-Service -Name 'KYVAgentV2' | Restart-Service", "kyvagentv2");
    KYV_LOG(LOG_INFO, "processSocketCommand: restarting core last so windows will restart new one");
    // Must stay the last restart, because it stops the service this code runs in and anything
    // after it may not be reached.
    runRestartCommand("powershell.exe -NonInteractive Get-Service -Name 'KYV Connect' | Restart-Service", "core");
    // The clean-up joins this very thread and releases the socket it runs
    // on: the entry point's loop runs it once this command has returned.
    requestQuit();
}

void VTServer::cmdZipLogs(const SocketCommand& command)
{
    KYV_LOG(LOG_INFO, "cmdZipLogs received, zipping logs to place on desktop");
    const std::string temp = stringMember(command, "temp").value_or("");
    const std::optional<std::string> guilog = stringMember(command, "guilog");
    if (!guilog) {
        KYV_LOG(LOG_WARN, "SOCKET: No guilog sent in cmdZipLogs command");
        notifyGUI(notifyLogsError, 0, "No guilog specified in zip logs request");
        return;
    }
    const std::optional<std::string> desktop = stringMember(command, "desktop");
    if (!desktop) {
        KYV_LOG(LOG_WARN, "SOCKET No desktop path sent in cmdZipLogs command");
        notifyGUI(notifyLogsError, 0, "No desktop path sent in zip logs request");
        return;
    }
    // The service copies into, zips and deletes under these folders with
    // every right on the machine: only a user's own plain folders qualify.
    for (const std::string* folder : {&temp, &*desktop}) {
        // Comparing addresses tells the two folders apart even when their text is equal. Only the
        // temp folder may be left empty; an empty desktop path still has to pass the check.
        if (folder == &temp && temp.empty())
            continue;
        if (!ClientFolders::isUserFolder(*folder)) {
            KYV_LOG(LOG_WARN, "cmdZipLogs: refusing folder that is not a folder of a user profile: " + *folder);
            notifyGUI(notifyLogsError, 0, "Log folder is not a folder of a user profile");
            return;
        }
    }
    if (collectLogs(temp, *desktop).empty())
        KYV_LOG(LOG_WARN, "failed to collect logs");
}

void VTServer::cmdPauseLzt(const SocketCommand& command)
{
    if (!m_lztCanDisable) {
        KYV_LOG(LOG_INFO, "signal to pause LZT was received but this should be impossible as this is not permitted");
        return;
    }
    const std::optional<int64_t> pause = intMember(command, "pause");
    if (!pause) {
        KYV_LOG(LOG_ERROR, "Main: Invalid command for pause lzt");
        return;
    }
    const std::optional<int64_t> minutes = intMember(command, "minutes");
    if (!minutes)
        KYV_LOG(LOG_WARN, "No minutes sent in pause lzt command");
    else if (*pause != 0)
        KYV_LOG(LOG_DEBUG, "Pausing LZT for " + std::to_string(*minutes) + " minutes");
    // "pause" 0 is how the desktop program asks to resume.
    if (!minutes || *pause == 0 || *minutes < 1) {
        clearLztPause();
        setLztPaused(false, false);
        return;
    }
    // The resume time is stored before the pause takes effect, so the pause does not begin without
    // an end.
    storeLztResumeTime(now() + 60 * clampedPauseMinutes(*minutes, "Pause lzt command"));
    setLztPaused(true, false);
}

bool VTServer::unlockServices()
{
    // As lockServices(false), keeping whether each service's lock came off.
    bool unlocked = true;
    for (const char* name : {KYVServiceManager::kCoreServiceName, KYVServiceManager::kAgentServiceName})
        unlocked = KYVServiceManager(name).setServiceSecurity(false) && unlocked;
    VTSettings::saveSetting("locked", "0");
    return unlocked;
}

// Only raises flags and fires no trigger; a worker sees the request when it next reads its flag.
bool VTServer::requestConnectionRefresh()
{
    bool ovpnRaised = false;
    for (ApiId id : {Identity, Certificate, Home, Ovpn, WireGuard}) {
        // Reading and raising in one atomic step means that a worker lowering the flag at the same
        // moment cannot slip in between and make the returned value wrong.
        const bool was = m_refreshCache[id].exchange(true);
        if (id == Ovpn)
            ovpnRaised = was;
    }
    return ovpnRaised;
}

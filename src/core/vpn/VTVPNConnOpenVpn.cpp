// The OpenVPN back end's process side: the connect sequence, the launch,
// the termination signal and its sender, the stop, "exit" and the clean-up,
// and the profile reader.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/server/KYVDatabase.h"
#include "core/vpn/ScopedFile.h"
#include "corelib/VTString.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"

#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

using kyv::platform::FileHandle;
using kyv::platform::LoopbackSocket;
using kyv::platform::WinPath;

namespace {

// Takes one openvpn process from launch to removal. A connect waits out an exiting predecessor,
// launches, attaches to the management interface and waits for the connected state. A stop hands
// SIGTERM to a separate sender thread, which uses the management socket, and falls back to
// terminating the process or taskkill when that brings no result. Recorded routes are undone after
// a kill, because openvpn may not have removed them itself. m_ovpnProcessMutex keeps launch and
// stop apart, and where m_routesMutex is needed with it, m_routesMutex comes first.
constexpr const char* kImageName = "kyvvpn.exe";
// Both commands select by image name, so they reach every kyvvpn.exe on the machine, including one
// this service holds no handle for. Plain taskkill asks the program to close, /F ends it outright
// and /T takes its child processes too.
constexpr const char* kPoliteKill = "taskkill /IM kyvvpn.exe";
constexpr const char* kForcedKill = "taskkill /F /T /IM kyvvpn.exe";

// Read from the steady clock, so that setting the system time can neither age nor renew a SIGTERM
// request. Only the difference between two results has a meaning.
int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// False covers a missing file as well as one that could not be deleted.
bool removeHostFile(const char* windowsPath)
{
    return std::remove(WinPath::toHost(windowsPath).c_str()) == 0;
}

} // namespace

// Ends early when the quit flag rises. The predicate is tested again on each wake, so an unrelated
// notification on m_quitWake does not shorten the pause.
void VTVPNConn::pauseFor(std::chrono::milliseconds length)
{
    std::unique_lock lock(m_quitWake.mutex());
    m_quitWake.waitUntil(lock, ExitWake::Clock::now() + length, [this] { return m_bQuitting.load(); });
}

std::string VTVPNConn::openVpnCommandLine(const std::string& profilePath, int port, bool withDevNode)
{
    // Program and file paths are quoted so that a blank inside one does not split it into two
    // arguments.
    std::string line = std::string("\"") + kOvpnProgram + "\"";
    line += " --config \"" + profilePath + "\"";
    // After the profile, so that no profile can raise it: openvpn runs as
    // the service, and no script of anyone's may run with it.
    line += " --script-security 1";
    line += std::string(" --management ") + kOvpnManagementHost + " " + std::to_string(port);
    // The interface answers only a client that knows this run's password.
    line += std::string(" \"") + kOvpnManagementPasswordFile + "\"";
    line += std::string(" --log \"") + kOvpnLog + "\"";
    if (withDevNode)
        line += " --dev-node \"KYV Adapter\"";
    return line;
}

// Has to succeed before openvpn is started, since the command line names this file; launchOpenVpn
// gives up when it returns false. Each launch gets a new password.
bool VTVPNConn::writeManagementPassword()
{
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) {
        KYV_LOG(LOG_ERROR, "could not make a management password for openvpn");
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string password;
    for (unsigned char byte : random) {
        // The high half of the byte comes first: 0x3f gives '3' and then 'f'. 24 bytes therefore
        // become 48 characters.
        password += kHex[byte >> 4];
        password += kHex[byte & 15];
    }
    const auto host = WinPath::toHost(kOvpnManagementPasswordFile);
    std::error_code error;
    // CreateNew refuses a file that exists, so the one from the last run has to go first. The
    // error is ignored here: a missing file is normal, and one that could not be removed makes the
    // open below fail.
    std::filesystem::remove(host, error);
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateNew;
    options.refuseLink = true;
    options.permissions = FileHandle::kOwnerOnly;
    FileHandle file = FileHandle::open(host, options, error);
    if (!file.valid() || !file.writeAll(password + "\n", error)) {
        KYV_LOG(LOG_ERROR, std::string("Could not open file '") + kOvpnManagementPasswordFile + "' for writting");
        return false;
    }
    file.close();
    return true;
}

// False means only that a quit cut the wait short. True does not mean the process is gone, as it
// is also returned when the passes run out, so callers look at m_ovpnState again. The wait lasts
// at most exitingPasses times exitingPass, plus the time of the process lookups.
bool VTVPNConn::waitForExitingOpenVpn(bool quitAware)
{
    for (int pass = 0; pass < m_ovpnWaits.exitingPasses; ++pass) {
        if (m_ovpnState != VpnExitingService || m_ovpnLaunched.get() != 1)
            break;
        if (quitAware && m_bQuitting)
            return false;
        if (VTProcess::getProcessId(kImageName) == 0) {
            {
                std::unique_lock lock(m_stateLock);
                m_ovpnState = VpnEnded;
            }
            notify(VpnNotify::kState, VpnConnectionFailed);
            break;
        }
        std::this_thread::sleep_for(m_ovpnWaits.exitingPass);
    }
    return true;
}

// A caller that finds a clean-up under way returns at once, so a return does not prove that the
// clean-up is complete. m_routesMutex stays held throughout, which also keeps out the clean-up
// that the log monitor starts.
void VTVPNConn::guardedOpenVpnCleanup()
{
    if (m_bOvpnCleanupBusy)
        return;
    std::lock_guard routes(m_routesMutex);
    if (m_bOvpnCleanupBusy)
        return;
    m_bOvpnCleanupBusy = true;
    cleanupAfterOpenVpnStop();
    m_bOvpnCleanupBusy = false;
}

// A failed launch or management connection stops openvpn but ends the sequence only if the connect
// was cancelled. Otherwise the steps go on, and the result is whether the state is VpnConnected at
// the end.
bool VTVPNConn::connectToOpenVpn(const std::string& profilePath)
{
    m_ovpnReconnectCount = 0;
    if (m_ovpnState == VpnExitingService) {
        KYV_LOG(LOG_DEBUG, "ovpn process still running, expected it to be gone.  Waiting 30 seconds.");
        if (!waitForExitingOpenVpn(true))
            return false;
        // The wait also returns true when its time is used up, so the state is tested again before
        // the old process is cleaned away.
        if (m_ovpnState == VpnExitingService) {
            KYV_LOG(LOG_DEBUG, "ovpn process still running, expected it to be gone.  Killing it.");
            guardedOpenVpnCleanup();
        }
    }
    m_ovpnLaunched.set(1);
    {
        // The monitor waits for the launch together with the quit flag.
        std::lock_guard lock(m_quitWake.mutex());
    }
    // A waiter holds the mutex from testing its condition until it sleeps. Passing through the
    // mutex after setting the flag means the waiter has either seen the new value or is asleep and
    // gets this wake; without that step the wake could fall in between and be lost.
    m_quitWake.notifyAll();

    // Declared at function level so that it outlives the launch and the wait for the connection.
    // Inside the if block it would be destroyed before openvpn starts.
    std::unique_ptr<ScopedFile> credentials;
    if (hasOvpnCredentials()) {
        const std::string text = getOvpnAuthText();
        if (!text.empty()) {
            credentials = std::make_unique<ScopedFile>(kOvpnAuthFile);
            credentials->write(text);
        } else {
            KYV_LOG(LOG_DEBUG, "no user and password file contents?");
        }
    }

    KYV_LOG(LOG_DEBUG, "starting OpenVPN");
    {
        std::unique_lock lock(m_stateLock);
        m_statusWord = StatusConnecting;
    }
    notify(VpnNotify::kStatusWord, getStatusWord());
    // Sets the connection type and wakes the log monitor, which scans only for this type. It comes
    // before the launch so that the first log lines are not left waiting.
    becomeOpenVpn();

    if (launchOpenVpn(profilePath) != 0) {
        KYV_LOG(LOG_DEBUG, "Launching openvpn failed, stopping it to try again");
        shutdownOpenVpn();
        if (m_bConnCancel)
            return false;
        if (getVpnState() == VpnConnected)
            notify(VpnNotify::kState, VpnConnectionFailed);
    }
    std::this_thread::sleep_for(m_ovpnWaits.afterLaunch);

    if (!connectManagementSocket(false)) {
        KYV_LOG(LOG_DEBUG, "Connecting to openvpn management socket failed, stopping openvpn to try again");
        if (getVpnState() == VpnConnected)
            notify(VpnNotify::kState, VpnConnectionFailed);
        shutdownOpenVpn();
        if (m_bConnCancel)
            return false;
    }
    std::this_thread::sleep_for(m_ovpnWaits.afterManagement);
    WaitForConnected();
    // A cancel wins even if the state has reached VpnConnected meanwhile.
    if (m_bConnCancel)
        return false;
    return getVpnState() == VpnConnected;
}

// The caller takes 0 as success and anything else as failure. The process mutex is held from the
// adapter check until m_ovpnProcessInfo is filled, so a stop that takes it cannot meet a half-made
// launch.
int VTVPNConn::launchOpenVpn(const std::string& profilePath)
{
    if (m_bConnCancel)
        return -1;
    {
        // openvpn starts a new log: an offset into the last one would skip
        // the new lines until the file outgrew it.
        std::lock_guard lock(m_ovpnLogMutex);
        m_ovpnLogPos = 0;
    }
    {
        std::unique_lock lock(m_stateLock);
        m_ovpnTunnelAddress.clear();
    }
    KYV_LOG(LOG_INFO, "Beginning to record routes since we are launching openvpn");
    // Switched on before the process exists, because the log scan skips route commands while it is
    // off and openvpn may write them at any time after its start.
    m_bRecordRoutes = true;
    std::lock_guard process(m_ovpnProcessMutex);
    if (duplicateWinTuns().size() > 1)
        KYV_LOG(LOG_ERROR, "found many wintun adapters");
    if (!ensureWintunAdapter()) {
        KYV_LOG(LOG_ERROR, "could not create wintun adapter");
        return -1;
    }
    if (!writeManagementPassword())
        return -1;
    // The port is read anew at each launch because the log scan raises it by one after a failed
    // bind: if 7505 was taken, the next launch uses 7506.
    const std::string command = openVpnCommandLine(profilePath, m_mgmtPort, true);
    KYV_LOG(LOG_DEBUG, "set ovpn command as " + command);
    // The profile file this launch starts with is the one its stop deletes.
    std::lock_guard profile(ovpnProfileMutex());
    // Noted under the same lock as the start, so that a deletion of the profile, which takes this
    // lock too, cannot fall between the two.
    noteOvpnProfileLaunched();
    return VTProcess::startProcess(command, m_ovpnProcessInfo);
}

// Serves one request after another. m_sigtermResult is -2 while a request is open, 0 once the
// signal was sent and -1 when it failed. The generation copied at the start tells this thread when
// checkSigtermThread has replaced it; it then returns without setting m_bSigtermSenderEnded, which
// would wrongly report its successor as ended.
void VTVPNConn::sigtermThread()
{
    const int generation = m_sigtermGeneration;
    while (true) {
        {
            std::unique_lock lock(m_quitWake.mutex());
            m_quitWake.wait(lock, [&] { return m_bQuitting || m_bSendSigterm || m_sigtermGeneration != generation; });
        }
        // Tested before the request flag, so that a replaced sender does not take a request meant
        // for the new one.
        if (m_sigtermGeneration != generation)
            return;
        // A request made just before the quit flag rose is still served.
        if (m_bSendSigterm) {
            // Stays -1 when there is no management connection. Any answer other than -1 counts as
            // sent and becomes 0.
            int result = -1;
            if (m_mgmtSocket != LoopbackSocket::kInvalid)
                result = sendManagementCommand("signal SIGTERM\n", false, false, false) == -1 ? -1 : 0;
            // A watchdog that gave up on this request has moved on already.
            if (m_bSendSigterm.exchange(false))
                m_sigtermResult = result;
        }
        if (m_bQuitting)
            break;
    }
    // A later stop has nobody to answer it and does not wait for an answer.
    m_bSigtermSenderEnded = true;
    KYV_LOG(LOG_INFO, "VPN: Stopped sending sigterm to openvpn thread");
}

// Called from the polling loop of a stop. True means the open request was given up, even if no new
// thread could be created. With a limit of 60 seconds, an age of 60 still waits and 61 gives up.
bool VTVPNConn::checkSigtermThread()
{
    const auto age = std::chrono::seconds(nowSeconds() - m_sigtermRequestTime.load());
    if (!m_bSendSigterm || age <= m_ovpnWaits.sigtermWatchdog)
        return false;
    KYV_LOG(LOG_WARN, "Sigterm sending for more than 60 seconds, restarting thread");
    m_sigtermResult = -1;
    // Withdrawing the request makes a sender that returns later find the flag already false, so it
    // drops its result.
    m_bSendSigterm = false;
    // The sender is never killed: ending the management connection makes
    // its blocked read return, and it is joined before a new one starts.
    {
        std::lock_guard lock(m_quitWake.mutex());
        ++m_sigtermGeneration;
    }
    m_quitWake.notifyAll();
    // The socket is only shut down here, not closed: exitOpenVpn still owns the number and closes
    // it once no reader is left.
    const int socket = m_mgmtSocket;
    if (socket != LoopbackSocket::kInvalid)
        LoopbackSocket::shutdown(socket);
    // Assigning to a std::thread that is still joinable would end the program, so the old one has
    // to be joined first.
    if (m_hSigtermThread.joinable())
        m_hSigtermThread.join();
    // Cleared before the new thread starts, since that thread may set it again at once when the
    // service is quitting.
    m_bSigtermSenderEnded = false;
    try {
        m_hSigtermThread = std::thread(&VTVPNConn::sigtermThread, this);
        m_sigtermRequestTime = nowSeconds();
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "VPN: Could not create thread to send sigterm to openvpn socket");
    }
    return true;
}

void VTVPNConn::startForcedTaskkill()
{
    VTProcess::startProcess(kForcedKill, m_killProcessInfo);
}

// Callers hold m_ovpnProcessMutex. The outcome stays in m_sigtermResult after the return, and
// cleanupAfterOpenVpnStop reads it there.
void VTVPNConn::stopOpenVpnProcess()
{
    KYV_LOG(LOG_INFO, "VPN: Stopping OpenVPN process.");
    // Set before the request is raised; with the time of an earlier stop the watchdog would fire
    // on the first pass.
    m_sigtermRequestTime = nowSeconds();
    // Must precede the request as well. Written afterwards, it could overwrite the sender's answer
    // and leave the loop below waiting for one already given.
    m_sigtermResult = -2;
    {
        std::lock_guard lock(m_quitWake.mutex());
        m_bSendSigterm = true;
    }
    m_quitWake.notifyAll();
    while (m_sigtermResult == -2) {
        if (m_bSigtermSenderEnded) {
            KYV_LOG(LOG_DEBUG, "The sigterm thread has ended, killing openvpn");
            break;
        }
        if (checkSigtermThread()) {
            KYV_LOG(LOG_WARN, "Restarted sigterm thread, moving on and killing openvpn");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A sender that never ran (the thread is gone) leaves the request open.
    if (m_bSendSigterm.exchange(false))
        m_sigtermResult = -1;

    auto& process = m_ovpnProcessInfo.hProcess;
    // The signal did not get through, so the process is ended by its handle if there is one. The
    // lookup by name afterwards also catches a process without a handle or one that is still
    // listed.
    if (m_sigtermResult != 0) {
        if (process.valid()) {
            KYV_LOG(LOG_INFO, "Sending signal to openvpn failed, terminating process now");
            if (!process.terminate(0)) {
                KYV_LOG(LOG_ERROR, "TerminateProcess failed, using taskkill to stop openvpn");
                startForcedTaskkill();
            }
        }
        if (VTProcess::getProcessId(kImageName) != 0) {
            KYV_LOG(LOG_ERROR, "kyvvpn.exe running, using taskkill again.");
            startForcedTaskkill();
        }
        KYV_LOG(LOG_WARN, "Terminated process or killed process, so undoing route changes");
        undoRecordedRoutes();
    } else if (process.valid()) {
        KYV_LOG(LOG_INFO, "Sending signal to openvpn worked, waiting 30 seconds for process to end");
        // A process that ends within the limit has handled the signal itself, and its recorded
        // routes are not undone here. Any other wait result leads to a forced end and the undo.
        if (process.wait(m_ovpnWaits.processEnd.count()) != kyv::platform::Process::kWaitObject0) {
            KYV_LOG(LOG_WARN, "VPN: OpenVPN process isn't responding. Try kill it in force...");
            if (!process.terminate(0)) {
                KYV_LOG(LOG_ERROR, "TerminateProcess failed, using taskkill to stop openvpn");
                startForcedTaskkill();
                if (VTProcess::getProcessId(kImageName) != 0) {
                    KYV_LOG(LOG_ERROR, "kyvvpn.exe running, using taskkill again");
                    startForcedTaskkill();
                }
            }
            KYV_LOG(LOG_WARN, "Terminated process or killed process, so undoing route changes");
            undoRecordedRoutes();
        }
    } else {
        // The signal was sent, but without a handle its effect cannot be waited for. The pause
        // gives openvpn time to end by itself, and a quit cuts it short.
        pauseFor(m_ovpnWaits.adoptedKillPause);
        KYV_LOG(LOG_INFO, "No process pointer to wait for, so just running kill command after sigterm was sent to socket");
        VTProcess::startProcess(kPoliteKill, m_killProcessInfo);
        KYV_LOG(LOG_WARN, "Terminated process or killed process, so undoing route changes just in case");
        undoRecordedRoutes();
    }
    // Drops the handle, so that a later stop does not wait for or terminate a process that is
    // already dealt with.
    m_ovpnProcessInfo = VTProcess::ProcessInformation{};
}

// Closes the management connection and stops any openvpn still running after that. Without a
// connection it returns at once and does not look for a process.
void VTVPNConn::exitOpenVpn()
{
    if (m_mgmtSocket == LoopbackSocket::kInvalid)
        return;
    std::lock_guard process(m_ovpnProcessMutex);
    const VpnState state = m_ovpnState;
    if (state == VpnEnded) {
        KYV_LOG(LOG_DEBUG, "vpn is dead, no need to send command");
    } else if (state == VpnExitingService) {
        KYV_LOG(LOG_DEBUG, "not sending exit command as OVPN is already exiting, waiting for vpn state to change to END");
        // Not ended by a quit, unlike the wait in a connect, because the stop has to be completed
        // then too.
        waitForExitingOpenVpn(false);
        if (m_ovpnState != VpnEnded) {
            KYV_LOG(LOG_DEBUG, "previous attempts to close openvpn failed, forcing via system");
            stopOpenVpnProcess();
        }
    } else if (LoopbackSocket::peerClosed(m_mgmtSocket)) {
        KYV_LOG(LOG_DEBUG, "openvpn has closed the management connection already, no need to send exit");
    } else {
        // "exit" with its line end only closes the management session;
        // openvpn answers it by closing the connection.
        int result = sendManagementCommand("exit\n", false, true, false);
        const auto sent = std::chrono::steady_clock::now();
        // Limited both by 30 rounds and by exitWindow, whichever is reached first. 0 is the
        // expected answer, -1 a socket error that makes further tries pointless, and other results
        // are retried.
        for (int repeat = 0; repeat < 30 && std::chrono::steady_clock::now() - sent < m_ovpnWaits.exitWindow; ++repeat) {
            if (result == 0)
                break;
            if (result == -1) {
                KYV_LOG(LOG_DEBUG, "sending exit command failed due to socket error, likely it is shutting down");
                std::this_thread::sleep_for(m_ovpnWaits.afterExitError);
                break;
            }
            KYV_LOG(LOG_DEBUG, "sending exit command to ovpn but did not get expected response");
            std::this_thread::sleep_for(m_ovpnWaits.exitRetry);
            result = sendManagementCommand("", false, true, true);
        }
    }
    if (VTProcess::getProcessId(kImageName) != 0) {
        KYV_LOG(LOG_DEBUG, "OpenVPN is running when we expect it not to be, killing via system.");
        stopOpenVpnProcess();
    }
    // The exchange hands the socket to one caller only, so it cannot be closed twice, and later
    // users find kInvalid.
    const int socket = m_mgmtSocket.exchange(LoopbackSocket::kInvalid);
    if (socket != LoopbackSocket::kInvalid) {
        // Wakes a reader still waiting on it before the number can be reused.
        LoopbackSocket::shutdown(socket);
        // Waits until a reader has left the socket before it is closed. The partial line belongs
        // to this connection and would otherwise be put in front of the first line of the next.
        std::lock_guard read(m_mgmtReadMutex);
        LoopbackSocket::close(socket);
        m_mgmtPartialLine.clear();
    }
}

// The lookup comes first so that the usual case takes no lock. The locks follow in the order the
// clean-up uses; the reverse order could deadlock with it.
void VTVPNConn::ensureOpenVpnNotRunning()
{
    if (VTProcess::getProcessId(kImageName) == 0)
        return;
    std::lock_guard routes(m_routesMutex);
    std::lock_guard process(m_ovpnProcessMutex);
    KYV_LOG(LOG_DEBUG, "OpenVPN is running when we expect it not to be, killing via system.");
    stopOpenVpnProcess();
}

// Reached with m_routesMutex held and m_bOvpnCleanupBusy set. The process is stopped before
// exitOpenVpn runs, because SIGTERM travels over the socket which that closes.
void VTVPNConn::cleanupAfterOpenVpnStop()
{
    notify(VpnNotify::kState, VpnPausing);
    // Taken before the state is overwritten below, since it decides on the second notification at
    // the end.
    const bool wasConnected = getVpnState() == VpnConnected;
    if (m_bOvpnStopping)
        return;
    // While this is set, a connect running on another thread gives up at its next check and
    // launchOpenVpn starts nothing. The stopping flag also keeps the log scan from recording more
    // routes.
    m_bConnCancel = true;
    m_bOvpnStopping = true;
    {
        std::lock_guard process(m_ovpnProcessMutex);
        stopOpenVpnProcess();
    }
    exitOpenVpn();
    {
        std::unique_lock lock(m_stateLock);
        m_ovpnState = VpnDisconnected;
        m_ovpnTunnelAddress.clear();
    }
    notify(VpnNotify::kState, VpnDisconnected);
    m_connectedCond.set(0);
    {
        std::unique_lock lock(m_stateLock);
        m_statusWord = StatusDisconnected;
    }
    notify(VpnNotify::kStatusWord, getStatusWord());
    deleteOpenVpnFiles();
    KYV_LOG(LOG_INFO, "Clearing route changes list since openvpn has stopped");
    // Only now, because the stop above needs the list for undoing the routes after a kill.
    m_recordedRoutes.clear();
    m_bRecordRoutes = false;
    m_bOvpnStopping = false;
    m_bConnCancel = false;
    // Goes by the last stop: the rules are removed here when SIGTERM was not delivered.
    if (m_sigtermResult != 0)
        KYVPacketFilter::removeOVPNDNSFirewallRules();
    for (const std::string& name : duplicateWinTuns()) {
        KYV_LOG(LOG_DEBUG, "trying to delete duplicate WinTUN " + name);
        deleteWintunAdapter(true, name);
    }
    if (wasConnected)
        notify(VpnNotify::kState, VpnDisconnected);
}

// Failures are only logged. After a log error this runs a second time, following the clean-up, and
// then may find nothing left to delete.
void VTVPNConn::deleteOpenVpnFiles()
{
    if (!removeHostFile(kOvpnLog))
        KYV_LOG(LOG_DEBUG, "Result of deleting openvpn log file after stopping openvpn is -1");
    int profile = 0;
    {
        std::lock_guard lock(ovpnProfileMutex());
        profile = removeOvpnProfile(true);
    }
    if (profile <= 0)
        KYV_LOG(LOG_DEBUG, "Result of deleting openvpn config file after stopping openvpn is " + std::to_string(profile));
    // The process it guarded is gone; a later start has nothing to adopt.
    removeHostFile(kOvpnManagementPasswordFile);
}

// False only when the profile cannot be opened, and then the routes, DNS and certificates of the
// last reading stay as they were.
bool VTVPNConn::readOvpnContents()
{
    KYV_LOG(LOG_INFO, "Reading .ovpn contents");
    std::ifstream profile(WinPath::toHost(kOvpnProfile), std::ios::binary);
    if (!profile.is_open()) {
        KYV_LOG(LOG_ERROR, std::string("VPN: Could not open openvpn configuration file ") + kOvpnProfile);
        return false;
    }
    {
        std::lock_guard routes(m_routesMutex);
        // Routes are only appended below, so without this a second reading would add to those of
        // the first.
        m_tunnelRoutes.clear();
        m_routesDb->wipeRoutes();
        m_ovpnProfileDns.clear();
    }
    bool inCa = false;
    bool inCert = false;
    bool inKey = false;
    auto contains = [](const std::string& line, const char* text) { return line.find(text) != std::string::npos; };
    std::string line;
    while (true) {
        // A line is read in pieces of at most 511 characters, each with the
        // line feed it ended with.
        line.clear();
        char c = 0;
        // A line of 600 characters, line feed included, arrives as pieces of 511 and 89, each
        // judged on its own. Inside a certificate or key block they are joined again by the
        // appending.
        while (line.size() < 511 && profile.get(c)) {
            // Drops the carriage return of a CR LF pair only; one standing alone is kept.
            if (c == '\r' && profile.peek() == '\n')
                continue;
            line += c;
            if (c == '\n')
                break;
        }
        // Means the end of the file: a blank line still holds its line feed and is not empty.
        if (line.empty())
            break;
        // Held for one line at a time. Where m_routesMutex is needed too, it is taken after this
        // one.
        std::unique_lock certs(m_certsLock);
        // Tags are tested before block contents, so tag lines are never stored, and contents
        // before "route" and "DNS", so key text is not taken for a setting. An opening tag empties
        // its text, so a repeated block replaces the earlier one.
        if (contains(line, "<ca>")) {
            KYV_LOG(LOG_INFO, "Found <ca> extracting ca from .ovpn");
            inCa = true;
            m_ipsecCa.clear();
        } else if (contains(line, "</ca>")) {
            KYV_LOG(LOG_INFO, "Found </ca> done extracting ca from .ovpn");
            inCa = false;
        } else if (contains(line, "<cert>")) {
            inCert = true;
            m_ipsecCert.clear();
        } else if (contains(line, "</cert>")) {
            inCert = false;
        } else if (contains(line, "<key>")) {
            inKey = true;
            m_ipsecKey.clear();
        } else if (contains(line, "</key>")) {
            inKey = false;
        } else if (inCa) {
            m_ipsecCa += line;
        } else if (inCert) {
            m_ipsecCert += line;
        } else if (inKey) {
            m_ipsecKey += line;
        } else if (contains(line, "route")) {
            const auto words = VTString::split(line, " ");
            if (words.size() < 3) {
                KYV_LOG(LOG_WARN, "route line in ovpn content too short");
                continue;
            }
            const char* kBlanks = " \t\r\n";
            RouteEntry route;
            // The last word on the line still carries the line feed, hence the trimming. "route A
            // M" gives ip A, mask M and, with no fourth word, the gateway "ipsec".
            route.ip = VTString::trim(words[1], kBlanks);
            route.mask = VTString::trim(words[2], kBlanks);
            route.gateway = words.size() > 3 ? VTString::trim(words[3], kBlanks) : "";
            if (route.gateway.empty())
                route.gateway = "ipsec";
            std::lock_guard routes(m_routesMutex);
            m_tunnelRoutes.push_back(route);
        } else if (contains(line, "DNS")) {
            std::lock_guard routes(m_routesMutex);
            // The first DNS line with at least three words wins and later ones are ignored. A
            // shorter line leaves the field empty for the next.
            if (m_ovpnProfileDns.empty()) {
                const auto words = VTString::split(line, " ");
                if (words.size() >= 3)
                    m_ovpnProfileDns = words[2];
            }
        }
    }
    KYV_LOG(LOG_DEBUG, "Done reading .ovpn file, writing contents to test");
    return true;
}

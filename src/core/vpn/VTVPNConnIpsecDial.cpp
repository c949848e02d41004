// The IPsec back end's running half: one attempt per server, the dial and
// its notifications, the tunnel's /2 routes, the byte counts, the watch for
// a tunnel that goes down behind the connection's back, and the check for a
// tunnel adapter left up by an earlier run.
#include "core/vpn/IpsecLimits.h"
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTProcess.h"
#include "platform/ras/Ras.h"

#include <cstdio>
#include <map>

using kyv::platform::Ras;

namespace {

// Drives one IPsec dial at a time and keeps the object's state in step with what RAS reports.
// tryIPSecServer has the entry created and the certificate installed, then connectToIPSec starts
// the dial and polls fields that rasDialCallback writes as the dial progresses. The callback also
// puts the routes in place on success and takes everything down on a disconnect. Two loops, one
// for byte counts and one for lost tunnels, rest on m_quitWake until announceIpsecState reports a
// dial or a tunnel. They share m_hRasConn, which they read under rasMutex.
constexpr const char* kEntryName = "KYV Connection";
// Four /2 prefixes cover all of IPv4: first octets 0-63, 64-127, 128-191 and 192-255. Each is
// longer than a default route or a /1, so it wins the longest-prefix match whatever metric those
// routes have.
constexpr const char* kSplitPrefixes[] = {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"};

std::string hexHandle(uint64_t handle)
{
    // A 64-bit value needs at most 16 hex digits and the terminator, so 32 bytes cannot be
    // overrun. There is no 0x prefix: 255 gives "ff".
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(handle));
    return text;
}

} // namespace

std::string VTVPNConn::rasStateToString(int state)
{
    // Built once, on the first call, and only read afterwards, so the callback and the state
    // thread can both look names up without a lock.
    static const std::map<int, const char*> names = {
        {0, "OpenPort"},
        {1, "PortOpened"},
        {2, "ConnectDevice"},
        {3, "DeviceConnected"},
        {4, "AllDevicesConnected"},
        {5, "Authenticate"},
        {6, "AuthNotify"},
        {7, "AuthRetry"},
        {8, "AuthCallback"},
        {9, "AuthChangePassword"},
        {10, "AuthProject"},
        {11, "AuthLinkSpeed"},
        {12, "AuthAck"},
        {13, "ReAuthenticate"},
        {14, "Authenticated"},
        {15, "PrepareForCallback"},
        {16, "WaitForModemReset"},
        {17, "WaitForCallback"},
        {18, "Projected"},
        {19, "StartAuthentication"},
        {20, "CallbackComplete"},
        {21, "LogonNetwork"},
        {22, "SubEntryConnected"},
        {23, "SubEntryDisconnected"},
        {24, "ApplySettings"},
        {4096, "Interactive"},
        {4097, "RetryAuthentication"},
        {4098, "CallbackSetByCaller"},
        {4099, "PasswordExpired"},
        {4100, "InvokeEapUI"},
        {8192, "Connected"},
        {8193, "Disconnected"},
    };
    auto found = names.find(state);
    // Numbers in the gaps still give a usable log text: 30 becomes "Unknown state: 30".
    return found == names.end() ? "Unknown state: " + std::to_string(state) : found->second;
}

bool VTVPNConn::sleepUnlessQuitting(std::chrono::milliseconds duration)
{
    // The exit does not end the pause: the clean-up raises the quit flag
    // during the exit, and the pause ends the moment it does.
    std::unique_lock lock(m_quitWake.mutex());
    // The result is inverted: true means the pause ran its full length, false means quitting was
    // raised. Both loops below rely on that reading.
    return !m_quitWake.waitThroughExit(lock, ExitWake::deadlineAfter(duration), [this] { return m_bQuitting.load(); });
}

// Success is judged at the end from the cancel flag and the state, not from connectToIPSec's
// result alone. The paths that fail after the entry was made remove it again, so the next server
// starts without a leftover.
bool VTVPNConn::tryIPSecServer(const ServerRecord& server)
{
    if (createVPNConnection(server.host)) {
        m_ovpnLaunched.set(0);
        // Creating the entry runs external commands and can take a while, so a cancel that arrived
        // meanwhile is caught here, before any certificate or dial work.
        if (m_bConnCancel) {
            KYV_LOG(LOG_INFO, "m_bConnCancel is set, so disconnecting");
            removeVPNConnection(true);
            return false;
        }
        if (insertVPNCACert()) {
            m_bCertInstallFailed = false;
            if (!connectToIPSec()) {
                KYV_LOG(LOG_WARN, "Failed to connect to ipsec once, trying openvpn next");
                removeVPNConnection(true);
                if (m_bConnCancel)
                    return false;
            }
        } else {
            // Kept apart from a failed dial: this flag records that the certificate was the
            // obstacle, and a later successful insertion clears it.
            m_bCertInstallFailed = true;
            KYV_LOG(LOG_WARN, "ipsec ca and cert insertion failed, falling back to openvpn");
            removeVPNConnection(true);
            removeVPNCACert();
        }
    } else {
        // No entry was made, so no removal resets the state the creation set.
        m_ipsecState = VpnDisconnected;
        m_connectedCond.set(0);
    }
    return !m_bConnCancel && getVpnState() == VpnConnected;
}

bool VTVPNConn::connectToIPSec()
{
    KYV_LOG(LOG_DEBUG, "connectToIPSec called");
    {
        std::lock_guard ras(rasMutex());
        // A handle already held counts as connected, and no second dial is started. This is why
        // the hang-up code has to zero the handle before a new attempt.
        if (m_hRasConn)
            return true;
    }
    // disconnectFromIPSec leaves this flag set. Unless it is cleared before the dial, the callback
    // drops every notification and the loop below sees no progress.
    m_bIgnoreRasCallback = false;
    // The entry authenticates with the machine certificate: the dial
    // parameters carry the entry's name alone.
    const uint32_t stored = Ras::setEntryDialParams(kEntryName);
    if (stored != 0) {
        KYV_LOG(LOG_ERROR, "RasSetEntryDialParams return error code: " + std::to_string(stored));
        return false;
    }
    // The error and state are reset before Ras::dial because the callback runs on its own and may
    // report before that call returns; a reset afterwards could wipe out a real result.
    m_rasError = 0;
    announceIpsecState(VpnConnecting);
    m_connectedCond.set(0);

    uint64_t handle = 0;
    const uint32_t dialed = Ras::dial(kEntryName, &VTVPNConn::rasDialCallback, handle);
    int previous = 0;
    if (dialed == 0) {
        std::lock_guard ras(rasMutex());
        m_hRasConn = handle;
        // The state reached so far is the baseline for the stall count, so only later changes
        // count as progress.
        previous = m_rasCallbackState;
    } else if (dialed == Ras::kDialAlreadyInProgress) {
        std::lock_guard ras(rasMutex());
        // The dial gave no handle in this case. The search has a side effect that matters here: on
        // a match it stores the live connection's handle in m_hRasConn, and the wait below then
        // follows that dial.
        if (!hasIPSecConnection()) {
            KYV_LOG(LOG_ERROR, "RasDial returned ERROR_DIAL_ALREADY_IN_PROGRESS but unable to find connection, bailing");
            return false;
        }
    } else {
        KYV_LOG(LOG_ERROR, "RasDial return error code: " + std::to_string(dialed));
        return false;
    }

    const IpsecLimits limits = IpsecLimits::current();
    int unchanged = 0;
    // Three things end this wait: an error from the callback, the connected state, or too many
    // polls without a change.
    while (m_rasError == 0 && m_ipsecState != VpnConnected) {
        std::this_thread::sleep_for(limits.dialPoll);
        const int now = m_rasCallbackState;
        if (now != previous) {
            previous = now;
            // Any change of state restarts the count, so a slow dial may take as long as it likes
            // while it keeps moving. With stallPolls at 3, for example, the fourth unchanged poll
            // in a row gives up.
            unchanged = 0;
        } else if (++unchanged > limits.stallPolls) {
            KYV_LOG(LOG_WARN, "IPSEC state didn't change for 10 seconds, bailing out");
            return false;
        }
    }
    // The error is checked first, so a dial that has reported one is a failure even if the state
    // also reached connected.
    if (m_rasError == 0)
        return true;
    ++m_ipsecFailureCount;
    KYV_LOG(LOG_ERROR, "Ras error is " + std::to_string(m_rasError.load()));
    return false;
}

void VTVPNConn::rasDialCallback(unsigned, int state, uint32_t error)
{
    // RAS passes no object to this callback, so the live instance is looked up, and a notification
    // that arrives when there is none is dropped.
    VTVPNConn* connection = current();
    if (!connection)
        return;
    if (connection->m_bIgnoreRasCallback) {
        KYV_LOG(LOG_DEBUG, "Ignoring ras callback because we didn't call RasDial yet");
        return;
    }
    if (state != connection->m_rasCallbackState) {
        KYV_LOG(LOG_DEBUG, "Ras state changed to " + rasStateToString(state));
        // connectToIPSec watches this value from its own thread; each change recorded here
        // restarts its stall count.
        connection->m_rasCallbackState = state;
    }
    if (state == Ras::kStateConnected) {
        KYV_LOG(LOG_DEBUG, "reseting ras failure counts");
        connection->m_ipsecFailureCount = 0;
        connection->m_completeFailureCount = 0;
        if (error == 0) {
            // Announced before the routes are added, so the waiting dial can return while the
            // route commands below are still running.
            connection->announceIpsecState(VpnConnected);
            connection->m_connectedCond.set(1);
            // If adding these routes fails, the ones that did go in are taken out again. The /2
            // routes are added in either case.
            if (!connection->manuallyAddRoutes())
                connection->manuallyRemoveRoutes();
            connection->addIPSecSplitRoutes();
            connection->setNetConnectionProfile();
            return;
        }
    } else if (state == Ras::kStateDisconnected) {
        KYV_LOG(LOG_DEBUG, "ras disconnnected");
        connection->m_ipsecState = VpnDisconnected;
        connection->m_connectedCond.set(0);
        {
            std::lock_guard ras(rasMutex());
            ++connection->m_ipsecFailureCount;
            connection->manuallyRemoveRoutes();
            connection->removeVPNConnection(true);
            connection->removeVPNCACert();
        }
        // A disconnect without an error ends here. One with an error goes on to the code below,
        // which records it and so ends the dial's wait.
        if (error == 0)
            return;
    } else if (error == 0) {
        // An intermediate state without an error is plain progress and needs nothing more.
        return;
    }
    const std::string text = Ras::errorString(error);
    // A non-zero value here is what makes connectToIPSec stop polling and count a failure.
    connection->m_rasError = error;
    KYV_LOG(LOG_ERROR, "Ras state is now " + rasStateToString(state) + ": " + text + " " + std::to_string(error));
}

void VTVPNConn::addIPSecSplitRoutes()
{
    for (const char* prefix : kSplitPrefixes)
        addKYVRoutes(prefix);
}

// Output, error text and exit code are only logged, so one route that cannot be added, for
// instance because it already exists, does not stop the others or the connection. The command
// names the tunnel's interface, so it can work only once the tunnel is up. ActiveStore keeps the
// route out of the persistent store, so it does not survive a restart.
void VTVPNConn::addKYVRoutes(std::string prefix)
{
    KYV_LOG(LOG_INFO, "addKYVRoutes: adding IPSec KYV route " + prefix);
    const std::string command = "powershell.exe -NonInteractive New-NetRoute -DestinationPrefix '" + prefix +
        "' -AddressFamily IPv4 -InterfaceAlias 'KYV Connection' -RouteMetric 250 -PolicyStore ActiveStore";
    std::string output;
    std::string errors;
    const int64_t exitCode =
        VTProcess::runProcess(command, &output, &errors, u"", VTProcess::kUnlimited, VTProcess::kUnlimited);
    if (!output.empty())
        KYV_LOG(LOG_WARN, "addKYVRoutes: New-NetRoute: powershell command output is " + output);
    if (!errors.empty())
        KYV_LOG(LOG_WARN, "addKYVRoutes: New-NetRoute: powershell command errors: " + errors);
    if (exitCode != 0)
        KYV_LOG(LOG_WARN, "addKYVRoutes: New-NetRoute: powershell Exit code is " + std::to_string(exitCode));
}

void VTVPNConn::announceIpsecState(VpnState state)
{
    {
        // The store is made under the mutex the waiting threads use to test the state. Otherwise a
        // thread could test the old value, miss the wake-up and then sleep on. Drops to
        // disconnected are stored directly elsewhere, since both waits look only for a tunnel
        // starting or up, or for quitting.
        std::lock_guard lock(m_quitWake.mutex());
        m_ipsecState = state;
    }
    m_quitWake.notifyAll();
}

void VTVPNConn::ipsecStatsThread()
{
    KYV_LOG(LOG_DEBUG, "VPN: Started ipsec stat thread.");
    const IpsecLimits limits = IpsecLimits::current();
    const auto tunnelActive = [this] {
        // Connecting counts as active too, so this thread is already running when the tunnel comes
        // up.
        return m_ipsecState == VpnConnected || m_ipsecState == VpnConnecting;
    };
    while (!m_bQuitting) {
        if (!tunnelActive()) {
            // Nothing to count until a dial starts: rest until then.
            std::unique_lock lock(m_quitWake.mutex());
            m_quitWake.waitThroughExit(lock, ExitWake::Clock::time_point::max(),
                                       [&] { return m_bQuitting || tunnelActive(); });
        }
        // Ten ticks make one reporting interval; a quit ends the loop at the current tick.
        for (int tick = 0; tick < 10 && sleepUnlessQuitting(limits.statsTick); ++tick) {
        }
        if (m_bQuitting)
            return;
        // The tunnel may have gone down during the pause; the loop then returns to the wait at its
        // top.
        if (!tunnelActive())
            continue;
        // connectToIPSec stores the handle under the same lock, so the test and the query below
        // see the same dial's handle.
        std::lock_guard ras(rasMutex());
        if (!m_hRasConn)
            continue;
        Ras::Statistics statistics;
        const uint32_t result = Ras::getConnectionStatistics(m_hRasConn, statistics);
        if (result != 0) {
            KYV_LOG(LOG_DEBUG, "Failure getting connection statistics, result is " + std::to_string(result));
            continue;
        }
        // The counts travel as JSON strings rather than numbers, so a large 64-bit count keeps all
        // its digits in any parser: {"in":"1500","out":"320"}.
        notify(2, 0,
               "{\"in\":\"" + std::to_string(statistics.bytesReceived) + "\",\"out\":\"" +
                   std::to_string(statistics.bytesTransmitted) + "\"}");
    }
    KYV_LOG(LOG_DEBUG, "VPN: Done getting ipsec stats, ending thread");
}

void VTVPNConn::ipsecStateThread()
{
    KYV_LOG(LOG_DEBUG, "VPN: Started ipsec state notification thread");
    const IpsecLimits limits = IpsecLimits::current();
    Ras::DisconnectionEvent disconnected;
    while (!m_bQuitting) {
        if (!sleepUnlessQuitting(limits.statePass))
            return;
        if (m_ipsecState != VpnConnected) {
            // Idle until a tunnel comes up: the dial handler wakes this wait.
            std::unique_lock lock(m_quitWake.mutex());
            m_quitWake.waitThroughExit(lock, ExitWake::Clock::time_point::max(),
                                       [this] { return m_bQuitting || m_ipsecState == VpnConnected; });
        }
        if (m_bQuitting)
            return;
        // False means either a timeout or a quit, told apart by the flag. After a timeout nothing
        // is queried; the status is checked only once a disconnection was signalled.
        if (!disconnected.wait(limits.disconnectionWait, [this] { return m_bQuitting.load(); })) {
            if (m_bQuitting)
                return;
            continue;
        }
        std::lock_guard ras(rasMutex());
        // The signal may belong to some other connection or come after our own clean-up, so a
        // missing handle is normal here.
        if (!m_hRasConn)
            continue;
        int state = 0;
        const uint32_t status = Ras::getConnectStatus(m_hRasConn, state);
        bool cleanUp = false;
        if (status != 0) {
            KYV_LOG(LOG_WARN, "Unable to get connection status, error is " + std::to_string(status));
            // Only these two errors say that the handle no longer refers to a connection. Other
            // errors are logged and the tunnel is left alone until the next signal.
            if (status == Ras::kNoConnection || status == Ras::kInvalidHandle) {
                KYV_LOG(LOG_WARN, "Got NO CONNECTION or invalid handle error, connection pointer is " + hexHandle(m_hRasConn));
                // The connection may live on under another handle. A match replaces m_hRasConn, so
                // monitoring goes on with the new handle and nothing is torn down.
                if (hasIPSecConnection()) {
                    KYV_LOG(LOG_WARN, "Found ipsec connection, new pointer is " + hexHandle(m_hRasConn));
                } else {
                    KYV_LOG(LOG_WARN, "Unable to find ipsec connection after NO CONNECTION error, cleaning up");
                    m_rasConnStatus = Ras::kStateDisconnected;
                    cleanUp = true;
                }
            }
        } else if (state == Ras::kStateDisconnected) {
            KYV_LOG(LOG_INFO, "CONNECTION: Last ipsec connection state was " + rasStateToString(m_rasConnStatus) + ", but now is " + rasStateToString(state) + ", cleaning up");
            cleanUp = true;
        }
        // Comes after the disconnect branch because that branch logs the previous m_rasConnStatus.
        if (status == 0 && state != m_rasConnStatus) {
            KYV_LOG(LOG_INFO, "CONNECTION: ipsec callback connection status is " + rasStateToString(state));
            m_rasConnStatus = state;
        }
        if (cleanUp) {
            resetIPSec();
            // With the state lowered, the next pass goes back to the idle wait instead of cleaning
            // up the same loss twice.
            m_ipsecState = VpnDisconnected;
            m_connectedCond.set(0);
            notify(0, VpnDisconnected, "1");
        }
    }
    KYV_LOG(LOG_DEBUG, "VPN: Done polling ipsec state, ending thread");
}

void VTVPNConn::checkIPSecAdapter(bool notify)
{
    bool failed = false;
    if (VTNetworking::isAdapterNotDown(kEntryName, failed)) {
        KYV_LOG(LOG_WARN, std::string(kEntryName) + " is enabled disabling/disconnecting and removing extra route");
        bool held = false;
        bool found = false;
        {
            std::lock_guard ras(rasMutex());
            held = m_hRasConn != 0;
            // Searched only when no handle is held; a match also stores the handle, which the
            // removal below needs for its hang-up.
            if (!held)
                found = hasIPSecConnection();
        }
        // Runs after the lock is released, because a hang-up can take long and would hold up the
        // threads that need the lock.
        if (held || found)
            removeVPNConnection(notify);
        if (!found && VTNetworking::isAdapterNotDown(kEntryName, failed)) {
            // Must follow the removal, which clears this flag at its start. It is set when the
            // adapter stays up although no connection was found, or although the held one was just
            // removed.
            m_bNeedsReboot = true;
            KYV_LOG(LOG_INFO, "RAS adapter is enabled, but we cannot find it");
        }
    }
    if (failed)
        KYV_LOG(LOG_INFO, std::string("encounterd error trying to find ") + kEntryName);
    // Runs whether or not an adapter was found.
    VTNetworking::removeBadApipaRoutes();
}

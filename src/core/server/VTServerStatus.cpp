// The state the front ends are told on request, the user's LAN zero trust
// pause, the pause decision and the small services other parts call.
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/SocketMessages.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

// The machine's clock, which a simulated host may move on.
int64_t now()
{
    return kyv::platform::SystemInfo::unixTime();
}

// The home policy as the front ends see it: the uninstall key guards the
// product against removal and is no front end's business.
std::string homeForClients(const std::string& home)
{
    // Text that does not parse as a JSON object is returned unchanged. Otherwise the key is taken
    // from the top level alone: {"a":1,"uninstallKey":"x"} becomes {"a":1}.
    JsonObjectPtr document = adoptJson(json_tokener_parse(home.c_str()));
    if (!document || !json_object_is_type(document.get(), json_type_object))
        return home;
    json_object_object_del(document.get(), "uninstallKey");
    // The text belongs to the JSON document. It is copied into the returned string before the
    // document is freed.
    return json_object_to_json_string_ext(document.get(), JSON_C_TO_STRING_PLAIN);
}

} // namespace

void VTServer::sendFullStatus()
{
    sendHomeData();
    if (const std::string subscription = subscriptionResponse(); !subscription.empty())
        notifyGUI(notifySubscriptionData, 0, subscription.c_str());
    sendIdentityStatus();
    {
        // sendLztStatus does not lock for itself; each caller here holds this mutex around it.
        std::lock_guard lock(m_lztPause.mutex);
        sendLztStatus(false);
    }
    sendVpnState();
}

void VTServer::sendHomeData()
{
    std::string home;
    {
        // Only the copy is made under the lock, so that parsing and sending do not hold up whoever
        // stores a new document.
        std::lock_guard lock(m_documentsMutex);
        home = m_homeResponse;
    }
    if (!home.empty())
        notifyGUI(notifyHomeData, 0, homeForClients(home).c_str());
}

std::string VTServer::subscriptionResponse()
{
    std::lock_guard lock(m_documentsMutex);
    return m_subscriptionResponse;
}

void VTServer::sendIdentityStatus()
{
    notifyGUI(notifyMfaEnabled, m_hasIdentityProvider ? 1 : 0, nullptr);
    {
        // Keeps the address from changing while the three fields go out as one notification.
        std::lock_guard lock(m_identityMutex);
        notifyGUIFields(notifyAuthLevelChanged, {{"state", static_cast<int64_t>(m_authLevel.load())},
                                                 {"email", m_identityEmail},
                                                 {"expires", static_cast<int64_t>(m_ssoExpiry.load())}});
    }
    notifyGUI(notifyStartPaused, m_startPaused ? 1 : 0, nullptr);
}

// The caller holds m_lztPause.mutex. The last notification joins the resume time and the message:
// a time of 5000 gives "5000" alone, "5000:Refreshing" during a refresh and "5000:Ready" while LZT
// is not enabled. Without a resume time the part before the colon is empty, as in ":Ready".
void VTServer::sendLztStatus(bool refreshing)
{
    notifyGUI(notifyLztCanDisable, m_lztCanDisable ? 1 : 0, nullptr);
    const std::string resume = m_lztPause.resumeTime > 0 ? std::to_string(m_lztPause.resumeTime.load()) : std::string();
    std::string message = refreshing ? "Refreshing" : "";
    // Not enabled outranks refreshing, so this test comes second and overwrites.
    if (!m_lztEnabled)
        message = "Ready";
    notifyGUI(notifyLztEnabled, m_lztEnabled ? 1 : 0, message.c_str());
    const std::string text = message.empty() ? resume : resume + ":" + message;
    notifyGUI(notifyLztEnforcing, m_lztEnforcing ? 1 : 0, text.c_str());
}

void VTServer::sendVpnState()
{
    // A user's pause hides whatever the connection itself would report, and nothing else is sent
    // with it.
    if (m_phaseMachine.isPaused()) {
        notifyGUI(notifyStateChanged, VpnUserPaused, nullptr);
        return;
    }
    if (!m_vpnConn) {
        KYV_LOG(LOG_INFO, "Not telling client vpn state since vpn object is null");
        return;
    }
    const VpnState state = m_vpnConn->getVpnState();
    if (m_vpnConn->doneParsingOvpnLog()) {
        // The text "1" goes along just for a connected IPSec tunnel.
        const bool ipsec = state == VpnConnected && m_vpnConn->isIPSec();
        notifyGUI(notifyStateChanged, m_vpnConn->getVpnState(), ipsec ? "1" : nullptr);
    } else {
        KYV_LOG(LOG_DEBUG, "Not telling client vpn state since we are parsing openvpn log still");
    }
    // Not tied to the log parsing above: the connect time is sent even when the state was held
    // back.
    if (state == VpnConnected)
        notifyGUI(notifyConnectTime, connectTime, nullptr);
    // openvpn reports its tunnel address once, maybe before a front end was
    // there to hear it (an openvpn adopted at the service's start): it goes
    // with the state.
    if (state == VpnConnected && m_vpnConn->getConnectionType() == VpnType::OpenVpn) {
        const std::string address = m_vpnConn->ovpnTunnelAddress();
        if (!address.empty())
            notifyGUI(notifyVpnIpChanged, 0, address.c_str());
    }
}

// The result says whether the front ends have news. Taking the permission away during a user's
// pause also ends that pause and returns true, even if the permission was already false.
bool VTServer::setLztCanDisable(bool canDisable)
{
    const bool previous = m_lztCanDisable.exchange(canDisable);
    if (!canDisable) {
        bool pausedByUser = false;
        {
            std::lock_guard lock(m_lztPause.mutex);
            pausedByUser = m_lztPause.pausedByUser;
        }
        if (pausedByUser) {
            clearLztPause();
            // With the flag down, the next setLZT(true) counts as a change again.
            m_lztEnforcing = false;
            return true;
        }
    }
    return previous != canDisable;
}

void VTServer::setLztPaused(bool pause, bool refreshing)
{
    if (pause) {
        KYV_LOG(LOG_DEBUG, "Main: Pausing lzt");
        fireAndWait(StopLzt);
        KYV_LOG(LOG_DEBUG, "Main: Paused lzt");
    } else {
        KYV_LOG(LOG_DEBUG, "Main: Resuming lzt by triggering api");
        // The flag and the cache mark are set before the job is fired, since the job runs on
        // another thread and may look at them at once.
        m_lztEnforcing = false;
        m_refreshCache[LanZeroTrust] = true;
        fireAndWait(LanZeroTrust);
        KYV_LOG(LOG_DEBUG, "Main: Resumed lzt by triggering api");
    }
    // Taken after the wait, not before it. setLZT takes the same mutex, so a job that calls it
    // would block while this thread waited for the job.
    std::lock_guard lock(m_lztPause.mutex);
    sendLztStatus(refreshing);
}

// Memory, stored setting and notification change under one lock, so they agree. A time of 0 is a
// pause without a timed end: timers skips it, while pausedByUser still holds.
void VTServer::storeLztResumeTime(int64_t resumeTime)
{
    std::lock_guard lock(m_lztPause.mutex);
    KYV_LOG(LOG_DEBUG, "lzt: storing resume time = " + std::to_string(resumeTime));
    m_lztPause.resumeTime = resumeTime;
    m_lztPause.pausedByUser = true;
    VTSettings::saveSetting("lztResumeTime", std::to_string(resumeTime));
    sendLztStatus(false);
}

bool VTServer::setLZT(bool enforcing)
{
    KYV_LOG(LOG_DEBUG, std::string("setting lzt to ") + (enforcing ? "1" : "0"));
    // What counts for IPv6 is narrower than what was asked for. With enforcing true during a
    // user's pause, enforced is false, and IPv6 comes back unless m_disableIPv6 forbids it.
    bool enforced = enforcing && m_zeroTrust;
    if (enforced) {
        std::lock_guard lock(m_lztPause.mutex);
        enforced = !m_lztPause.pausedByUser;
    }
    if (!enforced && !m_disableIPv6) {
        KYV_LOG(LOG_DEBUG, "lzt is not enforcing and disableIPV6 is not set, enabling ipv6");
        queueIpv6Request(false);
    } else {
        KYV_LOG(LOG_DEBUG, "lzt is enforcing or disableIPV6 is set, disabling ipv6");
        queueIpv6Request(true);
    }
    // The flag takes the value asked for, not enforced. The exchange is atomic, so of two callers
    // with the same value at most one sees a change.
    const bool changed = m_lztEnforcing.exchange(enforcing) != enforcing;
    if (!enforcing)
        m_lztPolicy.clear();
    return changed;
}

bool VTServer::shouldBePaused()
{
    // The clock is read only for a timed pause: every status ask comes here.
    const int64_t pauseUntil = m_pauseUntil;
    // One reason is enough. A timed pause of 100 no longer counts at time 100, while timers clears
    // it at 101.
    return m_userStopped || m_pauseConnection || !m_saseEnabled || (pauseUntil > 0 && pauseUntil > now()) || m_startPaused || m_pauseUntilRestart;
}

void VTServer::timers()
{
    using namespace std::chrono;
    // A pause ends once its time lies before now: one second after it. The
    // thread sleeps until the first such moment or until a time changes; a
    // change of the system time is caught within a second.
    constexpr auto kLongestSleep = seconds(1);
    while (!isExiting()) {
        {
            std::unique_lock lock(m_timersWake.mutex());
            // These copies are what the wait below compares against, so a change made after this
            // point ends the sleep.
            const int64_t resume = m_lztPause.resumeTime;
            const int64_t until = m_pauseUntil;
            const bool restart = m_pauseUntilRestart;
            int64_t due = 0;
            // Picks the earliest end, with 0 meaning none. For resume 500 and until 300 due is
            // 300; with a pause until restart the second entry is 0 and due is 500.
            for (int64_t end : {resume, restart ? int64_t{0} : until}) {
                if (end != 0 && (due == 0 || end < due))
                    due = end;
            }
            // Stays at the maximum when nothing is due, so the thread then sleeps until a value
            // changes.
            steady_clock::time_point wakeAt = steady_clock::time_point::max();
            if (due != 0) {
                // With due 300 and now 290 this gives 11 seconds, cut to 1 by the clamp; with now
                // 305 it gives -4, raised to 0, so the wait ends at once.
                const auto left = seconds(due + 1 - now());
                wakeAt = steady_clock::now() + std::clamp(duration_cast<steady_clock::duration>(left), steady_clock::duration::zero(), duration_cast<steady_clock::duration>(kLongestSleep));
            }
            m_timersWake.waitUntil(lock, wakeAt, [&] {
                return m_lztPause.resumeTime != resume || m_pauseUntil != until || m_pauseUntilRestart != restart;
            });
        }
        // Asked again after the sleep, so that nothing is resumed once the shutdown has begun.
        if (isExiting())
            return;
        // Read afresh, because the sleep may have ended just because this value changed.
        const int64_t resume = m_lztPause.resumeTime;
        if (resume != 0 && resume < now()) {
            KYV_LOG(LOG_DEBUG, "timers: resuming LZT on timer");
            clearLztPause();
            resumeLztOnTimer();
        }
        const int64_t until = m_pauseUntil;
        // A pause until restart outranks the timed one, which then stays as it is.
        if (until != 0 && until < now() && !m_pauseUntilRestart) {
            KYV_LOG(LOG_DEBUG, "timers: resuming SASE on timer");
            // Both the value and its stored copy go before the start, so neither the next round
            // nor a restarted service finds the old pause.
            m_pauseUntil = 0;
            VTSettings::deleteSetting("pauseUntil");
            requestConnectionRefresh();
            cmdStart();
        }
    }
}

// Goes the way of a front end's own command, so a timed resume and a requested one share the same
// handling. If the text did not parse, nothing would happen.
void VTServer::resumeLztOnTimer()
{
    SocketCommand::ParseError error = SocketCommand::ParseError::None;
    if (std::optional<SocketCommand> resume = SocketCommand::parse(R"({"cmd":16,"pause":0})", error))
        cmdPauseLzt(*resume);
}

VpnState VTServer::reconnectVPN()
{
    KYV_LOG(LOG_INFO, "reconnecting VPN");
    // Gives the lock back before it returns; setLztPaused takes the same mutex.
    const auto lztPausedByUser = [this] {
        std::lock_guard lock(m_lztPause.mutex);
        return m_lztPause.pausedByUser.load();
    };
    if (!lztPausedByUser())
        setLztPaused(true, true);
    else
        KYV_LOG(LOG_INFO, "reconnectVPN: lzt was paused, not restarting LZT on reconnect");
    m_lastReconnectTime = now();
    // This state is also the result, so the caller learns how the disconnect went. The new
    // connection is left to the phase machine.
    const VpnState state = disconnectFromVPN();
    notifyGUI(notifyStateChanged, state, nullptr);
    m_phaseMachine.setConnecting();
    m_stateChanged = true;
    resetConnectStamps();
    // Asked a second time, because the user may have paused LZT while the tunnel went down. That
    // pause must not be undone here.
    if (!lztPausedByUser())
        setLztPaused(false, true);
    else
        KYV_LOG(LOG_INFO, "reconnectVPN: lzt was paused, not restarting LZT on reconnect");
    return state;
}

void VTServer::setUseLocalDNS(bool useLocalDns)
{
    m_useLocalDns = useLocalDns;
    if (m_vpnConn)
        m_vpnConn->SetUseLocalDNS(useLocalDns);
}

void VTServer::sleepAMinuteOrTwo()
{
    // The remainder is 0 to 59, so the wait is 60 to 119 seconds.
    const int seconds = static_cast<int>(JobTiming::random() % 60) + 60;
    KYV_LOG(LOG_DEBUG, "Waiting for " + std::to_string(seconds) + " seconds");
    JobTiming::sleep(std::chrono::seconds(seconds));
}

bool VTServer::requestOvpnRefresh()
{
    // Keeps refreshes apart: false means the last one is too recent and nothing was fired.
    // Otherwise the caller is held until the job is done.
    if (!trigger(Ovpn).isOlderThan(30))
        return false;
    fireAndWait(Ovpn);
    return true;
}

std::string VTServer::gatewayMac()
{
    std::lock_guard lock(m_gatewayMacMutex);
    return m_gatewayMac;
}

// The server's side of the connection quality check, the HTTP health checks
// and the DNS settings check: the threads and the wiring to its members.
#include "core/server/VTServer.h"

#include "common/ExitWake.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/protection/ConnectionCheck.h"
#include "core/protection/DnsVerification.h"
#include "core/protection/HttpHealthChecks.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTCurl.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "core/sync/heartbeat.h"
#include "platform/system/SystemInfo.h"

#include <chrono>
#include <thread>

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(100);
constexpr auto kPausedPassSpacing = std::chrono::seconds(10);
// The status word during which checkConnection leaves ping timeouts uncounted.
constexpr int kStatusReconnecting = 7;

ExitWake& pingWake()
{
    // Never destroyed, so a check still sleeping at exit can use it.
    static ExitWake* wake = new ExitWake();
    return *wake;
}

// Ends early once ended() holds: the ping's end (pingEnded, which a stop
// brings about) and the exit wake it.
void sleepUnless(std::chrono::steady_clock::duration length, const std::function<bool()>& ended)
{
    ExitWake& wake = pingWake();
    std::unique_lock lock(wake.mutex());
    wake.waitUntil(lock, ExitWake::deadlineAfter(length), ended);
}

// Wakes a sleepUnless in progress so that it tests its ended() again instead of sleeping out its
// time.
void pingEnded()
{
    ExitWake& wake = pingWake();
    {
        // Taking and dropping the lock before the notify closes a gap: a sleeper that has just
        // found ended() false holds the mutex until it waits, so the notify cannot fall between
        // its test and its wait.
        std::lock_guard lock(wake.mutex());
    }
    wake.notifyAll();
}

} // namespace

// Waits until the tunnel is up and at least one check is switched on, settles which server to
// name, then runs one connection check to its end and starts over. It returns only when the
// service is exiting.
void VTServer::checkConnectionThread()
{
    // In the Paused wait a pass runs once per cycle, not with every poll.
    auto lastPausedPass = std::chrono::steady_clock::time_point::min();
    while (!isExiting()) {
        // An IPsec tunnel counts as usable only once its routes are added; for other kinds that
        // last test is skipped.
        const bool usable = m_vpnConn && m_vpnConn->getVpnState() == VpnConnected && m_phaseMachine.isConnected() &&
            (m_icmpPerformanceCheck || m_icmpHealthCheck || m_httpHealthCheck != 0) &&
            (!m_vpnConn->isIPSec() || m_vpnConn->doneAddingRoutes());
        if (!usable) {
            const auto now = std::chrono::steady_clock::now();
            if (m_zeroTrust && m_phaseMachine.getPhase() == Paused && now - lastPausedPass >= kPausedPassSpacing) {
                lastPausedPass = now;
                runHttpHealthChecks();
            }
            // Before the Connected phase nothing here can become usable:
            // rest until the phase moves (at most until the next paused pass).
            if (m_phaseMachine.isConnected())
                waitForExit(kPollStep);
            else
                m_phaseMachine.waitForPhaseChange(kPausedPassSpacing);
            continue;
        }
        std::string closest;
        {
            // writeOvpn stores the same two members from another path, so they are read and filled
            // under this mutex.
            std::lock_guard lock(m_serverListMutex);
            // Filled only while empty, so a server that writeOvpn stored is kept. Otherwise the
            // connected server's host is taken and saved. When that is empty too, the name saved
            // earlier is used, with port 0 because only the name is kept in the settings.
            if (m_closestServer.empty()) {
                const ServerRecord server = m_vpnConn->connectedServer();
                m_closestServer = server.host;
                m_closestServerPort = server.port;
                if (!m_closestServer.empty()) {
                    VTSettings::saveSetting("lastClosestServer", m_closestServer);
                } else {
                    KYV_LOG(LOG_INFO, "could not determine closest server, we are reusing an existing ovpn, using cached");
                    m_closestServer = VTSettings::getSetting("lastClosestServer");
                    m_closestServerPort = 0;
                }
            }
            // A local copy lets the long check below run without holding the server list lock.
            closest = m_closestServer;
        }
        if (closest.empty()) {
            KYV_LOG(LOG_WARN, "Unknown closest server, skipping performance check");
            // m_closestServer is still empty at this point, so the look-up is tried again after
            // the rest.
            waitForExit(std::chrono::seconds(10));
            continue;
        }
        if (isExiting())
            return;
        // Cleared before each check: a stop left from the previous one would carry over into this
        // one, and failures counted earlier would add to the new count.
        m_stopConnectionCheck = false;
        m_httpHealthCheckFailures = 0;
        checkConnection(ConnectionCheck::kTarget, closest);
        // A ping that cannot run would otherwise be restarted without pause.
        if (!m_stopConnectionCheck)
            waitForExit(std::chrono::seconds(1));
    }
}

// Wires one ConnectionCheck to the server's members and runs it on the calling thread. The policy
// is put together anew at each call, while anything the check needs later goes through a hook. The
// hooks capture this, so the server has to outlive the run.
void VTServer::checkConnection(const std::string& target, const std::string& closestServer)
{
    ConnectionCheck::Policy policy{m_icmpHealthCheck, m_icmpHealthCheckTimeoutSeconds, m_icmpHealthCheckFailCount,
                                   m_httpHealthCheck, m_showQuality};
    ConnectionCheck::Members members{m_stopConnectionCheck, m_healthCheckPingTimeout, m_lastReconnectTime,
                                     m_qualityText, m_qualityColor};
    ConnectionCheck::Hooks hooks;
    hooks.runPing = [this](const std::string& commandLine, std::string& output, std::string& errorOutput,
                           std::mutex& mutex) {
        // The ping is tied to m_stopConnectionCheck, the flag checkConnectionThread clears just
        // before it calls here.
        VTProcess::runUntilStopped(commandLine, m_stopConnectionCheck, m_connectionCheckRunning, output, errorOutput,
                                   mutex, false);
    };
    // Works as a pair with pingEnded below: the sleeper waits on the wake that pingEnded notifies,
    // so the end of a ping need not wait for the rest of the second.
    hooks.sleepSecond = [](const std::function<bool()>& ended) { sleepUnless(std::chrono::seconds(1), ended); };
    hooks.pingEnded = pingEnded;
    hooks.exiting = [] { return isExiting(); };
    hooks.connected = [this] { return m_phaseMachine.isConnected(); };
    // False without a connection object or while the status word is the reconnecting one, so pings
    // lost during a reconnect are not held against the connection.
    hooks.countTimeouts = [this] { return m_vpnConn && m_vpnConn->getStatusWord() != kStatusReconnecting; };
    hooks.runCommand = [](const std::string& commandLine) { return VTProcess::runCommand(commandLine, 30); };
    hooks.now = [] { return kyv::platform::SystemInfo::unixTime(); };
    hooks.reconnect = [this] { reconnectVPN(); };
    hooks.httpHealthChecks = [this] { runHttpHealthChecks(); };
    hooks.cpuUsage = [this] {
        getCpuUsage();
        return m_cpuUsage.load();
    };
    hooks.publicAddress = [this] { return m_interfaceParams->publicIP(); };
    hooks.updatePublicAddress = [this] { updateNetworkIP(); };
    hooks.agentLinkEnabled = [] { return VTSettings::isKyvAgentV2Enabled(); };
    hooks.postToAgent = [this](const std::string& record, uint32_t& status) {
        // The port is read at each post, so a changed setting applies to a check that is already
        // running.
        const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
        return m_curl->getKyvAgentV2Response(getUDID(), port, "statistics", record, false, status);
    };
    hooks.postDirect = [this](const std::string& record) {
        return m_curl->postResults("https://%s/v1/agent/connection/statistics", 60000, record);
    };
    hooks.notifyQuality = [this](const std::string& quality) { notifyGUI(notifyUpdateQuality, 0, quality.c_str()); };
    ConnectionCheck(policy, members, std::move(hooks)).run(target, closestServer);
}

void VTServer::killPingProcesses()
{
    ConnectionCheck::endLeftoverPings();
}

// Reached from the wait in checkConnectionThread and, as a hook, from a running connection check.
// The failure count it passes on is the one checkConnectionThread sets to zero before each check.
void VTServer::runHttpHealthChecks()
{
    HttpHealthChecks::Members members{m_httpHealthChecksMutex, m_httpHealthChecks, m_httpHealthCheckTimeOutSeconds,
                                      m_httpHealthCheckFailCount, m_httpHealthCheckFailures, m_healthCheckFail,
                                      m_healthCheckFailDns};
    HttpHealthChecks::Hooks hooks;
    hooks.check = [this](const std::string& url, int32_t timeoutSeconds, int32_t expected, int32_t& result) {
        return m_curl->healthCheck(url, timeoutSeconds, expected, result);
    };
    hooks.verifyDns = [this] { verifyDNSSettings(); };
    hooks.connected = [this] { return m_phaseMachine.isConnected(); };
    hooks.reconnect = [this] { reconnectVPN(); };
    // A function and not a value, so the setting is read when the pass asks for it.
    hooks.disableSetting = [] { return VTSettings::getSetting("disableHTTPHealthChecks"); };
    HttpHealthChecks(members, std::move(hooks)).runPass();
}

// Reached as a hook of the HTTP health checks. The expected address, the phase and the pause state
// are functions too, because they can change while the commands run.
void VTServer::verifyDNSSettings()
{
    DnsVerification::Hooks hooks;
    hooks.run = [](const std::string& command) { return VTProcess::runCommand(command); };
    hooks.expectedDns = [this] { return m_dnsIP.get(); };
    hooks.phase = [this] { return static_cast<int>(m_phaseMachine.getPhase()); };
    hooks.zeroTrust = [this] { return m_zeroTrust.load(); };
    hooks.lztPausedByUser = [this] { return isLztPausedByUser(); };
    hooks.setLztPaused = [this](bool pause) { setLztPaused(pause, false); };
    // Set only when there is a connection object, since the lambda uses m_vpnConn without testing
    // it.
    if (m_vpnConn)
        hooks.ensureOpenVpnNotRunning = [this] { m_vpnConn->ensureOpenVpnNotRunning(); };
    DnsVerification(std::move(hooks)).verify();
}

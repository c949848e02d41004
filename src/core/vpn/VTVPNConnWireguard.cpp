// The WireGuard back end: the attempt on one port (through the agent or in
// process through WireguardManager), the steps after an in-process tunnel
// is up, the stop, and the statistics thread.
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/vpn/WireguardManager.h"
#include "platform/dll/LastError.h"

#include <arpa/inet.h>
#include <json-c/json.h>

namespace {

// The adapter index lookup and the netsh command both use this name, so the two steps have to go
// on meaning the same adapter.
constexpr const char* kAdapterName = "KYVTramvex";
constexpr const char* kAdapterDescription = "KYVTramvex Tunnel";
// Pinged once the routes are in place. Without an answer the attempt counts as failed, even though
// the adapter came up.
constexpr const char* kTunnelPeer = "192.0.0.1";
constexpr int kPingSeconds = 20;
// Multiplied by the pacing's statsStep: a step of one second gives one report about every ten
// seconds.
constexpr int kStatsStepsPerReport = 10;

// Read this before any cleanup call, since later platform calls can overwrite the last error. The
// callers here log it first for that reason.
std::string lastErrorText()
{
    return std::to_string(kyv::platform::LastError::get());
}

// A DNS server goes into the netsh and ping command lines: only a dotted
// IPv4 address may.
bool isIpv4(const std::string& text)
{
    // inet_pton gives 1 only for a complete dotted quad and 0 for malformed text. A blank, a quote
    // or a missing part therefore fails, and nothing but digits and dots can reach a command line.
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace

void VTVPNConn::setWireguardPacing(const WireguardPacing& pacing)
{
    // The statistics thread reads the pacing at the start of each round, so a change takes effect
    // from its next round, not during a wait in progress.
    std::lock_guard lock(m_wireguardPacingMutex);
    m_wireguardPacing = pacing;
}

VTVPNConn::WireguardPacing VTVPNConn::wireguardPacing()
{
    std::lock_guard lock(m_wireguardPacingMutex);
    return m_wireguardPacing;
}

// Returns true only when the full length passed undisturbed. The caller passes the value of
// m_wireguardStops it saw earlier: with 3 then and 4 now, the wait ends at once with false, even
// if the stop has finished and m_bConnCancel is false again.
bool VTVPNConn::wireguardWait(std::chrono::milliseconds length, unsigned stopsBefore)
{
    const auto interrupted = [&] {
        return m_bPausing.load() || m_bConnCancel.load() || m_bQuitting.load() || m_wireguardStops.load() != stopsBefore;
    };
    std::unique_lock lock(m_quitWake.mutex());
    m_quitWake.waitUntil(lock, ExitWake::deadlineAfter(length), interrupted);
    // The conditions are tested again because the wait's own result does not tell a timeout from
    // an interruption here. The process exit is added at this point, as the predicate does not
    // cover it.
    return !interrupted() && !isExiting();
}

// The result is false in every case, so a failing step can record the failure and leave in one
// return statement. Adapter and routes are not touched here; stopWireGuard takes those down.
bool VTVPNConn::wireguardFailed()
{
    m_wireguardState = VpnConnectionFailed;
    setStatusWord(StatusDisconnected);
    m_connectedCond.set(0);
    return false;
}

// The stages build on each other: tunnel, routes, ping, then DNS. A stage that fails goes through
// wireguardFailed, while a pause or cancel returns a plain false, so that the states set by the
// stop are not overwritten with a failure.
bool VTVPNConn::connectToWireguardServer(int port, const std::string& primaryIp)
{
    // With the agent in use, its function handles the whole attempt and none of the stages below
    // run.
    if (m_bUseAgentWireguard)
        return kyvAgentV2ConnectToWireguardServer(port, primaryIp);
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, "connectToVPN: Not starting wireguard because we are pausing or connection canceled");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "connectToWireguardServer: starting WireGuard");
    m_wireguardState = VpnConnecting;
    // Cleared before the start so that a value of 1 left from an earlier tunnel is not taken for
    // this one.
    m_connectedCond.set(0);

    if (!runWireGuard(port, primaryIp)) {
        KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Launching wireguard failed, stopping it to try again");
        return wireguardFailed();
    }
    KYV_LOG(LOG_INFO, "connectToWireguardServer: WireGuard is connected, so applying routes and notifying gui");
    setStatusWord(StatusAddingRoutes);
    if (!manuallyAddRoutes()) {
        KYV_LOG(LOG_WARN, "connectToWireguardServer: Failed to add routes after connecting WireGuard, falling back to other methods");
        return wireguardFailed();
    }
    KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Starting ping check");
    if (!VTNetworking::pingCheck(kTunnelPeer, kPingSeconds)) {
        KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Ping check failed, trying backup config next");
        return wireguardFailed();
    }
    // Asked again because the ping can block for a while and a pause may have come in meanwhile.
    // DNS settings must not be changed for a tunnel that is being stopped.
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Not setting DNS for wireguard because we are pausing or connection canceled");
        return false;
    }
    if (!afterWireguardConnected()) {
        KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Failed to set dns or net connection profile for wireguard, trying backup config next");
        return wireguardFailed();
    }
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, "connectToWireguardServer: Not setting wireguard to connected because we are pausing or connection canceled");
        return false;
    }
    KYV_LOG(LOG_INFO, "connectToWireguardServer: WireGuard is connected, so notifying gui");
    // Set before the empty lock block. wgStats tests this state while holding that mutex, so once
    // the block has been passed the thread has either seen the new state or is already asleep and
    // gets the notification. Without the block, the wake-up could fall between its test and its
    // sleep and be lost.
    m_wireguardState = VpnConnected;
    {
        // The statistics thread rests until a tunnel is up.
        std::lock_guard lock(m_quitWake.mutex());
    }
    m_quitWake.notifyAll();
    setStatusWord(StatusConnected);
    m_connectedCond.set(1);
    // Reads the state back instead of returning true, so a change made since the last check can
    // still show in the result.
    return getVpnState() == VpnConnected;
}

// A failed initialize or connect is undone here before returning. A pause noticed after a
// successful connect returns false with the tunnel still open, and closing it is then the task of
// stopWireGuard.
bool VTVPNConn::runWireGuard(int port, const std::string& primaryIp)
{
    static const char* const kNotRunning = "runWireGuard: Not running wireguard because we are pausing or connection canceled";
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, kNotRunning);
        return false;
    }
    WireguardManager* manager = WireguardManager::instance();
    if (!manager->initialize()) {
        KYV_LOG(LOG_DEBUG, "Failed to initialize Wireguard " + lastErrorText());
        manager->cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "Wireguard successfully initialized");
    // Copied under the mutex so that the connect, which may take long, runs without holding it.
    WireguardConfig config;
    {
        std::lock_guard lock(m_wireguardConfigMutex);
        config = m_wireguardConfig;
    }
    if (!manager->connectWireguard(port, config, primaryIp)) {
        KYV_LOG(LOG_DEBUG, "Failed to connect to wireguard server " + lastErrorText());
        // The tunnel is closed before the manager is cleaned up, the same order as in
        // stopWireGuard. A failed initialize needs only the cleanup, as no connect was tried.
        manager->close();
        manager->cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "Successfully connected to wireguard server");
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, kNotRunning);
        return false;
    }
    return true;
}

// The previous rules go first, whatever the DNS mode. Local DNS skips the adapter lookup, the new
// rules, the netsh calls and the connection profile, but the DNS suffix and the SMB setting are
// applied in both modes.
bool VTVPNConn::afterWireguardConnected()
{
    KYVPacketFilter::removeWireguardFirewallRules();
    if (!m_bUseLocalDns) {
        std::string adapterIndex;
        {
            std::lock_guard lock(m_routesMutex);
            // Emptied before the lookup so that other users of the index don't act on the previous
            // adapter's. The lookup itself runs outside the lock.
            m_vpnAdapterIndex.clear();
        }
        adapterIndex = VTNetworking::getVpnAdapterIndex(kAdapterName, kAdapterDescription);
        {
            std::lock_guard lock(m_routesMutex);
            m_vpnAdapterIndex = adapterIndex;
        }
        if (adapterIndex.empty()) {
            KYV_LOG(LOG_WARN, "afterWireguardConnected: Unable to find vpn adapter index to add wireguard firewall rules, bailing");
            // The front end is told here, in addition to the failure that the caller records when
            // it gets false.
            notify(VpnNotify::kState, VpnConnectionFailed);
            return false;
        }
        KYVPacketFilter::addWireguardFirewallRules(m_dnsPort, adapterIndex);

        std::vector<std::string> servers;
        {
            std::lock_guard lock(m_wireguardDnsMutex);
            servers = m_wireguardDnsServers;
        }
        // The whole list is checked before the first command runs, so a bad last entry does not
        // leave the earlier servers half configured.
        for (const std::string& server : servers) {
            if (!isIpv4(server)) {
                KYV_LOG(LOG_WARN, "afterWireguardConnected: refusing dns server that is not an IPv4 address: " + server);
                notify(VpnNotify::kState, VpnConnectionFailed);
                return false;
            }
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            // Windows numbers the list from 1; index=0 is what the product
            // has always sent.
            const std::string command = std::string("netsh interface ipv4 add dnsserver \"") + kAdapterName + "\" address=\"" + servers[i] + "\" index=" + std::to_string(i);
            KYV_LOG(LOG_DEBUG, "afterWireguardConnected: Running command: " + command);
            std::string output;
            std::string errors;
            const int64_t exitCode = VTProcess::runProcess(command, &output, &errors, u"", -1, -1);
            KYV_LOG(LOG_DEBUG, "afterWireguardConnected: Set DNS command: " + command + " exitCode: " + std::to_string(exitCode) + " output: " + output + " errors: " + errors);
            // The exit code is only logged. Failure is decided by the text: the known message in
            // the output, or anything at all on the error stream.
            if (output.find("The configured DNS server is incorrect") != std::string::npos || !errors.empty()) {
                // This ping only adds to the log whether the server can be reached; the attempt
                // fails whatever it shows.
                const std::string ping = "ping -n 5 " + servers[i];
                KYV_LOG(LOG_DEBUG, "afterWireguardConnected: Running command: " + ping);
                std::string pingOutput;
                std::string pingErrors;
                VTProcess::runProcess(ping, &pingOutput, &pingErrors, u"", -1, -1);
                KYV_LOG(LOG_ERROR, "afterWireguardConnected: ping server: " + pingOutput);
                notify(VpnNotify::kState, VpnConnectionFailed);
                return false;
            }
        }
        setNetConnectionProfile();
    }
    std::string suffix;
    {
        std::lock_guard lock(m_settingsMutex);
        suffix = m_dnsSuffix;
    }
    // An empty suffix leaves the device's setting untouched.
    if (!suffix.empty())
        updateDeviceDnsSuffix(suffix);
    setSmbMultichannelForVpn();
    return true;
}

// Announces the stop first, so that waits and a running attempt give way, and then takes down the
// in-process side. That part also runs when the agent carries the tunnel.
void VTVPNConn::stopWireGuard()
{
    {
        // Wakes an agent status poll in progress, which then gives up.
        std::lock_guard lock(m_quitWake.mutex());
        // A counter and not a flag: m_bConnCancel is false again by the end of this method, but a
        // waiter that wakes late still sees a changed number.
        ++m_wireguardStops;
    }
    m_quitWake.notifyAll();
    if (m_bUseAgentWireguard)
        kyvAgentVStopWireguard();
    KYV_LOG(LOG_DEBUG, "stopWireGuard called");
    // Makes an attempt running on another thread leave at its next check instead of carrying on
    // while its tunnel is closed.
    m_bConnCancel = true;
    m_wireguardState = VpnPausing;
    m_connectedCond.set(0);
    setStatusWord(StatusExiting);

    WireguardManager* manager = WireguardManager::instance();
    manager->close();
    manager->cleanup();
    KYVPacketFilter::removeWireguardFirewallRules();
    manuallyRemoveRoutes();
    restoreSmbMultichannel();

    // Lowered again only after the teardown; left raised, it would make the next
    // connectToWireguardServer return at its first check.
    m_bConnCancel = false;
    m_wireguardState = VpnDisconnected;
    m_connectedCond.set(0);
    setStatusWord(StatusDisconnected);
}

void VTVPNConn::wgStats()
{
    // Also ends on the connection's quit flag, so that the destructor can
    // join it before the process exits.
    const auto over = [this] { return isExiting() || m_bQuitting.load(); };
    // Only the quit flag is in the condition, so a stop does not cut this sleep short. The loop
    // therefore looks at the state again afterwards.
    const auto sleep = [this](std::chrono::milliseconds length) {
        std::unique_lock lock(m_quitWake.mutex());
        m_quitWake.waitUntil(lock, ExitWake::deadlineAfter(length), [this] { return m_bQuitting.load(); });
    };
    // Lives outside the loop so that unanswered polls can add up over several rounds. It starts
    // again from 0 while no agent tunnel is up.
    int agentMisses = 0;
    while (!over()) {
        const std::chrono::milliseconds step = wireguardPacing().statsStep;
        if (m_wireguardState != VpnConnected) {
            // Nothing to report until a tunnel is up; the bring-up wakes this.
            std::unique_lock lock(m_quitWake.mutex());
            m_quitWake.wait(lock, [this] { return m_bQuitting.load() || m_wireguardState == VpnConnected; });
            continue;
        }
        // The report's ten one-second sleeps as one wait: the exit and the
        // quit end it all the same.
        sleep(step * kStatsStepsPerReport);
        if (over())
            break;
        // A stop during the wait leaves nothing to report.
        if (m_wireguardState != VpnConnected)
            continue;
        uint64_t received = 0;
        uint64_t sent = 0;
        uint64_t lastHandshake = 0;
        std::string endpointIp;
        std::string endpointPort;
        {
            // Copied out so that the servers lock is not held during the call to the agent or the
            // manager; the values are written back under the lock afterwards.
            std::lock_guard lock(m_serversMutex);
            endpointIp = m_wgEndpointIp;
            endpointPort = m_wgEndpointPort;
        }
        if (m_bUseAgentWireguard) {
            const bool answered = kyvAgentV2WireguardGetStats(received, sent, lastHandshake, endpointIp, endpointPort);
            if (!m_agentTunnelUp) {
                agentMisses = 0;
            } else if (!agentTunnelStillUp(answered, agentMisses)) {
                agentTunnelLost();
                continue;
            }
        } else {
            WireguardManager* manager = WireguardManager::instance();
            if (!manager) {
                KYV_LOG(LOG_DEBUG, "wgStats: Says connected but wireguard instance is null");
                continue;
            }
            if (!manager->getConnectionStats(received, sent, endpointIp, endpointPort, lastHandshake)) {
                KYV_LOG(LOG_DEBUG, "wgStats: getConnectionStats() failed");
                continue;
            }
        }
        {
            std::lock_guard lock(m_serversMutex);
            m_wgEndpointIp = endpointIp;
            m_wgEndpointPort = endpointPort;
        }
        KYV_LOG(LOG_DEBUG, "wgStats: Rx: " + std::to_string(received) + " Tx: " + std::to_string(sent) + " IP: " + endpointIp + " Port: " + endpointPort + " LastHandshake: " + std::to_string(lastHandshake));
        json_object* counts = json_object_new_object();
        if (!counts) {
            KYV_LOG(LOG_WARN, "wgStats: Unable to create json object to send byte counts to gui");
            continue;
        }
        // Sent as strings, the 64-bit counts survive a reader that stores JSON numbers as doubles,
        // which would round above 2^53.
        json_object_object_add(counts, "in", json_object_new_string(std::to_string(received).c_str()));
        json_object_object_add(counts, "out", json_object_new_string(std::to_string(sent).c_str()));
        // The returned pointer belongs to the object, so the text is copied before the release
        // below, which also frees both added strings. For 1500 bytes in and 900 out it reads
        // {"in":"1500","out":"900"}.
        const std::string text = json_object_to_json_string_ext(counts, JSON_C_TO_STRING_PLAIN);
        json_object_put(counts);
        notify(VpnNotify::kByteCounts, 0, text);
        notify(VpnNotify::kAddress, 0, endpointIp);
    }
}

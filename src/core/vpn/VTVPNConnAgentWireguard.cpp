// The WireGuard tunnel run by the agent: the profile goes to the agent's
// local bridge ("sase/" routes) and the core polls for the outcome; the
// agent builds the adapter, routes, DNS and filters itself.
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <optional>

namespace {

constexpr int kToleratedStatusFailures = 5;
// Statistics reports in a row without the agent's SUCCESS that end a tunnel.
constexpr int kAgentTunnelMisses = 2;

// A byte count or time stamp of the agent's statistics: its counters are
// unsigned 64-bit. A negative value, another JSON type or a missing member
// counts as absent.
std::optional<uint64_t> unsignedMember(json_object* object, const char* name)
{
    json_object* member = nullptr;
    if (!json_object_object_get_ex(object, name, &member) || !json_object_is_type(member, json_type_int))
        return std::nullopt;
    // json-c keeps values above the signed range as unsigned; those read as
    // the signed maximum here.
    if (json_object_get_int64(member) < 0)
        return std::nullopt;
    return json_object_get_uint64(member);
}

} // namespace

bool VTVPNConn::agentBridgeCall(const std::string& route, const std::string& body, std::string& reply)
{
    if (!m_owner)
        return false;
    uint32_t status = 0;
    m_owner->getKyvAgentV2Response(route, body, reply, status);
    return status >= 200 && status <= 299;
}

bool VTVPNConn::kyvAgentV2WireguardConnect()
{
    std::string profile;
    {
        std::lock_guard lock(m_settingsMutex);
        profile = m_agentWireguardConfig;
    }
    if (profile.empty()) {
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardConnect: empty wireguard API respnose");
        return false;
    }
    std::string reply;
    const bool sent = agentBridgeCall("sase/connect", profile, reply);
    KYV_LOG(LOG_DEBUG, sent ? "kyvAgentV2WireguardConnect: success" : "kyvAgentV2WireguardConnect: failed");
    return sent;
}

bool VTVPNConn::kyvAgentV2WireguardConnectStatus(std::string& status)
{
    const bool answered = agentBridgeCall("sase/getconnectstatus", "{}", status);
    KYV_LOG(LOG_DEBUG, std::string(answered ? "kyvAgentV2WireguardConnectStatus: stat: " : "kyvAgentV2WireguardConnectStatus: fail: ") + status);
    return answered;
}

bool VTVPNConn::kyvAgentV2WireguardDisconnect()
{
    std::string reply;
    const bool done = agentBridgeCall("sase/disconnect", "", reply);
    KYV_LOG(LOG_DEBUG, done ? "kyvAgentV2WireguardDisconnect: success" : "kyvAgentV2WireguardDisconnect: failed");
    return done;
}

bool VTVPNConn::kyvAgentV2WireguardGetStats(uint64_t& received, uint64_t& sent, uint64_t& lastHandshake,
                                            std::string& endpointIp, std::string& endpointPort)
{
    std::string reply;
    if (!agentBridgeCall("sase/getstats", "", reply)) {
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: failed");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: success: " + reply);
    json_object* root = json_tokener_parse(reply.c_str());
    if (!root || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: failed to parse response");
        return true;
    }
    if (auto value = unsignedMember(root, "rx"))
        received = *value;
    else
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: failed to get in from response");
    if (auto value = unsignedMember(root, "lastHandshake"))
        lastHandshake = *value;
    else
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: failed to get lastHandshake from response");
    if (auto value = unsignedMember(root, "tx"))
        sent = *value;
    else
        KYV_LOG(LOG_DEBUG, "kyvAgentV2WireguardGetStats: failed to get out from response");

    json_object* member = nullptr;
    endpointIp = json_object_object_get_ex(root, "ip", &member) && json_object_is_type(member, json_type_string)
        ? json_object_get_string(member)
        : "";
    endpointPort = json_object_object_get_ex(root, "port", &member) && json_object_is_type(member, json_type_int)
        ? std::to_string(json_object_get_int64(member))
        : "-1";
    json_object_put(root);
    return true;
}

bool VTVPNConn::kyvAgentV2ConnectToWireguardServer(int, const std::string&)
{
    if (m_bPausing || m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: Not starting wireguard, pausing or connection canceled");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: starting WireGuard");
    const unsigned stopsBefore = m_wireguardStops;
    m_agentTunnelUp = false;
    m_wireguardState = VpnConnecting;
    m_connectedCond.set(0);
    if (!kyvAgentV2WireguardConnect()) {
        KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: configuration send failed");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: SaseConnectSuccess");
    m_wireguardState = VpnConnected;
    {
        // The statistics thread rests until a tunnel is up.
        std::lock_guard lock(m_quitWake.mutex());
    }
    m_quitWake.notifyAll();
    setStatusWord(StatusConnected);
    m_connectedCond.set(1);

    const WireguardPacing pacing = wireguardPacing();
    const auto giveUp = std::chrono::steady_clock::now() + pacing.statusLimit;
    int failures = 0;
    // The agent often has the tunnel up by the time it took the profile: the
    // first ask goes at once, the later ones at the interval.
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
        // The agent keeps answering while the tunnel comes up; a pause, a
        // stop, the process's exit or the orchestration's limit end the wait.
        const bool waited = wireguardWait(pause, stopsBefore);
        pause = pacing.statusPoll;
        if (!waited || std::chrono::steady_clock::now() >= giveUp) {
            KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: giving up waiting for the agent's tunnel");
            return wireguardFailed();
        }
        std::string status;
        if (!kyvAgentV2WireguardConnectStatus(status)) {
            KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: failed to get connection status");
            if (failures < kToleratedStatusFailures) {
                ++failures;
                continue;
            }
        }
        if (status == "FAIL") {
            KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: SaseConnectFailed");
            return wireguardFailed();
        }
        if (status == "CONNECTING") {
            KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: SaseConnectInProgress");
            continue;
        }
        if (status == "SUCCESS") {
            m_agentTunnelUp = true;
            return true;
        }
        KYV_LOG(LOG_DEBUG, "kyvAgentV2ConnectToWireguardServer: unknown status state");
        return wireguardFailed();
    }
}

// A dead agent's tunnel dies with it, and a restarted agent has none (it
// refuses the counters of a tunnel it does not hold): the heartbeat that
// gave the bridge up, the agent saying it holds no tunnel, or the counters
// refused twice in a row, end the connection as lost. An agent restarted
// within a heartbeat's interval is only found by asking it.
bool VTVPNConn::agentTunnelStillUp(bool answered, int& misses)
{
    if (!VTSettings::isKyvAgentV2Enabled()) {
        KYV_LOG(LOG_WARN, "wgStats: the heartbeat gave up the agent's bridge");
        return false;
    }
    if (answered) {
        misses = 0;
        return true;
    }
    std::string status;
    if (kyvAgentV2WireguardConnectStatus(status) && status == "FAIL") {
        KYV_LOG(LOG_WARN, "wgStats: the agent holds no tunnel");
        return false;
    }
    return ++misses < kAgentTunnelMisses;
}

void VTVPNConn::agentTunnelLost()
{
    KYV_LOG(LOG_WARN, "wgStats: the agent's tunnel is down, the connection is lost");
    m_agentTunnelUp = false;
    m_wireguardState = VpnAbnormallyDisconnected;
    m_connectedCond.set(0);
    setStatusWord(StatusDisconnected);
    notify(VpnNotify::kState, VpnAbnormallyDisconnected);
}

void VTVPNConn::kyvAgentVStopWireguard()
{
    KYV_LOG(LOG_DEBUG, "kyvAgentVStopWireguard: stopping Wireguard");
    m_agentTunnelUp = false;
    m_bConnCancel = true;
    m_wireguardState = VpnPausing;
    m_connectedCond.set(0);
    setStatusWord(StatusExiting);
    kyvAgentV2WireguardDisconnect();
    m_bConnCancel = false;
    m_wireguardState = VpnDisconnected;
    m_connectedCond.set(0);
    setStatusWord(StatusDisconnected);
}

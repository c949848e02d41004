#pragma once

#include "core/sync/GuardedText.h"
#include "core/sync/HttpHealthCheck.h"
#include "corelib/KYVHTTP.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Conditional;
class KYVPhaseMachine;
class ReauthTimer;
class VerificationState;
class VTCurl;
class VTVPNConn;
struct json_object;

// The home document, the back end's policy for the device, applied key by
// key in a fixed order: single sign-on, the agent's state, the tunnel kinds,
// the white label, the uninstall key, the DNS policy, the health checks, the
// server-side pause, the log level and the agent link. Every key is
// optional and read leniently; only a missing "assets" makes the document
// invalid, after the keys before it were applied.
class HomePolicy {
public:
    static constexpr const char* kLogoPath = "c:\\Program Files\\KYV Connect\\logo";
    static constexpr const char* kWireguardLibrary = "c:\\Program Files\\KYV Connect\\wireguard.dll";

    enum class Outcome { Applied,
                         AgentInactive,
                         NoAssets,
                         Exiting };

    // The server's members the document sets; other threads read them.
    struct Members {
        std::atomic<bool>& ssoEnabled;
        std::atomic<int32_t>& vpnModes;
        GuardedText& dnsSuffix;
        GuardedText& addKyvIpToAdDns;
        GuardedText& dnsIP;
        GuardedText& dnsBackupIP;
        GuardedText& vpnIp;
        std::atomic<bool>& fileScan;
        std::atomic<bool>& eventLog;
        std::atomic<bool>& disableUI;
        std::atomic<bool>& dnsServerMode;
        std::atomic<bool>& zeroTrust;
        std::atomic<bool>& disableIPv6;
        std::atomic<bool>& icmpHealthCheck;
        std::atomic<int32_t>& icmpHealthCheckTimeoutSeconds;
        std::atomic<int32_t>& icmpHealthCheckFailCount;
        std::atomic<bool>& icmpPerformanceCheck;
        std::atomic<bool>& showQuality;
        std::atomic<int32_t>& httpHealthCheck;
        std::atomic<int32_t>& httpHealthCheckTimeOutSeconds;
        std::atomic<int32_t>& httpHealthCheckFailCount;
        std::mutex& httpHealthChecksMutex;
        std::vector<HttpHealthCheck>& httpHealthChecks;
        std::atomic<bool>& pauseConnection;
        std::atomic<bool>& saseEnabled;
        std::atomic<bool>& servicesFromHome;
        std::atomic<bool>& stateChanged;
        // The front end or developer mode fixed the log level.
        std::atomic<bool>& localLogLevel;
        std::atomic<bool>& testMode;
        std::atomic<bool>& lztEnforcing;
        KYVPhaseMachine& phase;
    };
    struct Hooks {
        std::function<void(int code, int64_t value, const char* text)> notify;
        // Code 5 with the stored document, the uninstall key left out.
        std::function<void()> sendHomeData;
        // Writes a value of the settings database.
        std::function<void(const std::string& name, const std::string& value)> storeSetting;
        // The connection object; null while there is none.
        std::function<VTVPNConn*()> connection;
        std::function<void(bool)> setUseLocalDNS;
        std::function<void()> requestConnectionRefresh;
        std::function<void()> reconnect;
        std::function<void()> clearPauseUntil;
        std::function<void()> disconnect;
        std::function<void()> stopWatchingNetworkEvents;
        std::function<bool()> shouldBePaused;
        // true asks for IPv6 to be disabled, false for enabled.
        std::function<void(bool disable)> queueIpv6;
        std::function<void(uint8_t)> setRemoveAdDnsTrigger;
        std::function<bool()> dnsServiceRunning;
        std::function<void()> addDnsARecord;
        std::function<void()> removeDnsARecord;
        std::function<Conditional&(ApiId)> trigger;
        // Seconds since 1970.
        std::function<int64_t()> now;
    };

    HomePolicy(Members members, ReauthTimer& timer, VerificationState& verification, VTCurl& client, Hooks hooks);

    Outcome apply(json_object* document);

private:
    void applySso(json_object* document);
    void applyVpnModes(json_object* document);
    void parseAssets(json_object* assets);
    void downloadLogo(const std::string& url);
    void parseHomeIntegerValue(json_object* document, const char* key, int32_t fallback, int32_t& out);
    void parseHomeInteger(json_object* document, const char* key, int32_t fallback, std::atomic<int32_t>& out);
    void parseHttpHealthChecks(json_object* document);
    void parsePauseConnection(json_object* document);
    void applyDns(json_object* document);
    void applyLogLevel(json_object* document);
    void applyForceReconnect(json_object* document);
    void applyIpv6(json_object* document);
    void applyHealthChecks(json_object* document);
    void applyDnsServerRole();

    Members m_members;
    ReauthTimer& m_timer;
    VerificationState& m_verification;
    VTCurl& m_client;
    Hooks m_hooks;
};

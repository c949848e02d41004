#pragma once

#include <array>
#include <mutex>
#include <string>

// Constants shared by the components of the core family. They exist before
// the entry point runs and never change.
namespace KYVConstants {

// Back-end URL templates: exactly one "%s", replaced by the API host (the
// websocket host for the notify template) before a request.
inline constexpr const char* kHomeUrl = "https://%s/v2/agent/home";
inline constexpr const char* kIdentityUrl = "https://%s/v1/agent/identity";
inline constexpr const char* kSubscriptionUrl = "https://%s/v1/agent/subscription";
inline constexpr const char* kPollTimesUrl = "https://%s/v1/agent/polltimes";
inline constexpr const char* kCertificateUrl = "https://%s/v1/agent/certificate";
// Ends in "/" so that an analyzer's id follows directly.
inline constexpr const char* kAnalyzersUrl = "https://%s/v1/agent/analyzers/";
inline constexpr const char* kWebsocketKeyUrl = "https://%s/v1/agent/wskey";
// Followed by "/" and the key.
inline constexpr const char* kNotifyWebsocketUrl = "wss://%s/v1/agent/notify";
inline constexpr const char* kLogoutUrl = "https://%s/v1/login/logout";
inline constexpr const char* kServerNameUrl = "https://%s/v1/agent/servername";
inline constexpr const char* kConnectionCertsUrl = "https://%s/v1/agent/conCerts";
inline constexpr const char* kLanZeroTrustUrl = "https://%s/v2/agent/lzt";
inline constexpr const char* kOvpnUrl = "https://%s/v3/agent/ovpnfile";
inline constexpr const char* kWireGuardUrl = "https://%s/v1/agent/wireguardfile";
inline constexpr const char* kTunnelWfpUrl = "https://%s/v1/agent/tunnelWFP";
inline constexpr const char* kUsersUrl = "https://%s/v1/agent/users";
inline constexpr const char* kUpdateUrl = "https://%s/v1/agent/update";
inline constexpr const char* kVitalSignsUrl = "https://%s/v1/agent/vitalsigns";
inline constexpr const char* kConnectionStatisticsUrl = "https://%s/v1/agent/connection/statistics";
inline constexpr const char* kRegisterUrl = "https://%s/v1/agent/register";
inline constexpr const char* kDeployUrl = "https://%s/v1/agent/deploy";
inline constexpr const char* kLogsUrl = "https://%s/v1/agent/logs";
inline constexpr const char* kCrashLogsUrl = "https://%s/v2/agent/logs";

inline constexpr std::array<const char*, 23> kAllUrls{
    kHomeUrl, kIdentityUrl, kSubscriptionUrl, kPollTimesUrl, kCertificateUrl, kAnalyzersUrl,
    kWebsocketKeyUrl, kNotifyWebsocketUrl, kLogoutUrl, kServerNameUrl, kConnectionCertsUrl, kLanZeroTrustUrl,
    kOvpnUrl, kWireGuardUrl, kTunnelWfpUrl, kUsersUrl, kUpdateUrl, kVitalSignsUrl,
    kConnectionStatisticsUrl, kRegisterUrl, kDeployUrl, kLogsUrl, kCrashLogsUrl,
};

// Names of stored values.
inline constexpr const char* kLastConnectDateTime = "lastConnectDateTime";
inline constexpr const char* kUninstallKey = "uninstallKey";
inline constexpr const char* kSubscription = "subscription";
inline constexpr const char* kUninstallInProgress = "uninstallInProgress";

inline constexpr std::array<const char*, 4> kComponentNames{"audit", "core", "updater", "watchdog"};

inline constexpr std::array<const char*, 5> kServiceNames{
    "KYV Audit", "KYV Connect", "KYV Updater", "KYV Watchdog", "KYV WinLog",
};

// Restart Manager application types: values 0 to 5 by position, 1000 the
// last entry, anything else "Invalid".
inline constexpr std::array<const char*, 8> kAppTypeNames{
    "Unknown", "Foreground", "Background", "Service", "Explorer", "Console", "Invalid", "Critical",
};

// The agent's tunnel status replies while a WireGuard connection is made through it.
inline constexpr const char* kAgentTunnelConnecting = "CONNECTING";
inline constexpr const char* kAgentTunnelSuccess = "SUCCESS";

// The protocol secrets shared with the back end and the agent are not part of
// the program: they are protected settings of the install, under these names.
// The values must never reach a log.
inline constexpr const char* kSharedConstantName = "sharedConstant";
inline constexpr const char* kSignatureKeyIdName = "signatureKeyId";
inline constexpr const char* kSignatureSaltName = "signatureSalt";

// 32 printable characters; the same value in the core family and the agent.
std::string sharedConstant();
// 16 letters and digits, written before the colon of the Signature header.
std::string signatureKeyId();
// 64 letters and digits, appended to the signature's digest input.
std::string signatureSalt();

// Serialises the server's clean-up.
std::mutex& cleanupLock();

} // namespace KYVConstants

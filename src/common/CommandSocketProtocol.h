#pragma once

// The protocol of the core's local command socket, shared by the core and
// every client (front end, console, watchdog, updater). Each row: the number
// that crosses the socket, the name in the code, the English name for log
// lines and the front ends' texts. Numbers never change meaning; a new one
// is a new row.

// The commands front ends send.
#define KYV_SOCKET_COMMANDS(X)                                         \
    X(0, cmdStatus, "status")                                          \
    X(1, cmdStart, "start")                                            \
    X(2, cmdStop, "stop")                                              \
    X(3, cmdSetUDID, "set udid")                                       \
    X(4, cmdLogLevel, "log level")                                     \
    X(5, cmdPauseBeats, "pause beats")                                 \
    X(6, cmdEnableLocalLogging, "enable local logging")                \
    X(7, cmdSetUseLocalDns, "set use local dns")                       \
    X(8, cmdRegister, "register")                                      \
    X(9, cmdRetryNow, "retry now")                                     \
    X(10, cmdReconnect, "reconnect")                                   \
    X(11, cmdUpdateReady, "update ready")                              \
    X(12, cmdQuit, "quit")                                             \
    X(13, cmdZipLogs, "zip logs")                                      \
    X(14, cmdCheckIdentity, "check identity")                          \
    X(15, cmdSignOut, "sign out")                                      \
    X(16, cmdPauseLzt, "pause LAN ZeroTrust")                          \
    X(17, cmdOpenGlMissing, "OpenGL is missing")                       \
    X(18, cmdRegistrationResultRequest, "Registration result request") \
    X(19, cmdUnlock, "unlock")                                         \
    X(20, cmdUninstallElastic, "uninstall elastic")

// The notification codes the core sends to its clients (number, name).
#define KYV_SOCKET_NOTIFICATIONS(X) \
    X(0, notifyStateChanged)        \
    X(1, notifyStateWord)           \
    X(2, notifyBytesUpdate)         \
    X(3, notifyVpnIpChanged)        \
    X(4, notifyCommandAck)          \
    X(5, notifyHomeData)            \
    X(6, notifyVerifyFailed)        \
    X(7, notifyQuit)                \
    X(8, notifyCorePaused)          \
    X(9, notifyIpFailure)           \
    X(10, notifyRegistrationResult) \
    X(11, notifyCommandError)       \
    X(12, notifyConnectTime)        \
    X(13, notifyNoInternet)         \
    X(14, notifyMacAddress)         \
    X(15, notifyFilescanPaused)     \
    X(16, notifyCleaningUp)         \
    X(17, notifyShowSupport)        \
    X(18, notifyUpdateReady)        \
    X(19, notifyUpdateQuality)      \
    X(20, notifyAnalyzerFailed)     \
    X(21, notifyMultipleUsers)      \
    X(22, notifyLogsCopied)         \
    X(23, notifyWaiting)            \
    X(24, notifyMfaRequested)       \
    X(25, notifyStartPaused)        \
    X(26, notifyMfaEnabled)         \
    X(27, notifyAuthLevelChanged)   \
    X(28, notifyLztEnforcing)       \
    X(29, notifyLztCanDisable)      \
    X(30, notifyAnalyzerPassed)     \
    X(31, notifySubscriptionData)   \
    X(32, notifyLogsError)          \
    X(33, notifyUpdateServers)      \
    X(34, notifyLztEnabled)         \
    X(35, notifyOperationResult)

// The VPN connection state the front ends are told (notification code 0).
#define KYV_VPN_STATES(X)                                      \
    X(0, VpnDisconnected, "Disconnected")                      \
    X(1, VpnConnecting, "Connecting")                          \
    X(2, VpnConnected, "Connected")                            \
    X(3, VpnPausing, "Pausing")                                \
    X(4, VpnAbnormallyDisconnected, "Abnormally Disconnected") \
    X(5, VpnConnectionFailed, "Connection Failed")             \
    X(6, VpnExitingService, "Exiting service")                 \
    X(7, VpnUserPaused, "User Paused")                         \
    X(8, VpnEnded, "Ended")

// The four phases the core service moves through.
#define KYV_PHASES(X)                    \
    X(0, Startup, "Startup Phase")       \
    X(1, Connecting, "Connecting Phase") \
    X(2, Connected, "Connected Phase")   \
    X(3, Paused, "Paused Phase")

#define KYV_PROTOCOL_ENUMERATOR(number, name, ...) name = number,

enum socketCommands : int { KYV_SOCKET_COMMANDS(KYV_PROTOCOL_ENUMERATOR) };
enum notifies : int { KYV_SOCKET_NOTIFICATIONS(KYV_PROTOCOL_ENUMERATOR) };
enum VpnState : int { KYV_VPN_STATES(KYV_PROTOCOL_ENUMERATOR) };
enum phase : int { KYV_PHASES(KYV_PROTOCOL_ENUMERATOR) };

#undef KYV_PROTOCOL_ENUMERATOR

// Framing. A client's first byte says who it is; then each side sends
// blocks. A client's block is command lines, each a JSON object ending in
// "\n", the block ending at its first zero byte; each notification leaves
// the core as its text, "\n" and one zero byte.
namespace CommandSocket {
inline constexpr char kFrontEndGreeting = 'G';
inline constexpr unsigned char kServiceGreeting = 0xB8;
inline constexpr char kLineEnd = '\n';
inline constexpr char kBlockEnd = '\0';
} // namespace CommandSocket

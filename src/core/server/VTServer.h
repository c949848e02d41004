#pragma once

#include "common/Conditional.h"
#include "common/ExitWake.h"
#include "common/Notifying.h"
#include "common/SmartThread.h"
#include "common/StopFlag.h"
#include "core/server/DevOverrides.h"
#include "common/SecureString.h"
#include "core/server/KYVPhaseMachine.h"
#include "core/server/LztPause.h"
#include "core/server/Notifyer.h"
#include "core/protection/LztEnforcer.h"
#include "core/protection/LztPolicy.h"
#include "core/protection/TunnelPolicy.h"
#include "core/vpn/VpnOwner.h"
#include "common/CommandSocketProtocol.h"
#include "corelib/KYVHTTP.h"
#include "core/sync/ApiJob.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/BackendHosts.h"
#include "core/sync/CpuUsage.h"
#include "core/sync/GuardedText.h"
#include "core/sync/HttpHealthCheck.h"
#include "core/sync/InterfaceParams.h"
#include "core/sync/PollTimeTable.h"
#include "core/sync/RegistrationRequest.h"
#include "core/sync/VerificationState.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velto::core {
class Heartbeater;
}
class DnsServerRole;
class KYVDatabase;
class ReauthTimer;
class KYVServiceManager;
struct CommandSender;
struct SocketCommand;
struct json_object;
class VTCurl;
class VTSocket;
class VTVPNConn;

// The core service's one server object: it owns what lives for the whole
// run (HTTPS client, API triggers, worker threads, VPN connection, command
// socket, settings database, phase machine) and is reached through
// instance(). Construction starts the workers; initialize() brings the
// service into working order; cleanup() is the only way down.
class VTServer : public Notifyer, public VpnOwner, public std::enable_shared_from_this<VTServer> {
public:
    static constexpr int kApiCount = 28;
    static constexpr const char* kServiceName = "KYV Connect";

    static std::shared_ptr<VTServer>& instance();

    VTServer();
    ~VTServer() override;
    VTServer(const VTServer&) = delete;
    VTServer& operator=(const VTServer&) = delete;

    // 0 when the service is in working order, -1 when it cannot run.
    int initialize();
    // seconds: how long to wait for a clean-up another thread is running.
    static void cleanup(int32_t seconds);
    // True once the process is exiting or a client asked the core to quit.
    static bool coreQuit();
    // Asks the entry point's run loop to end and clean up.
    static void requestQuit();
    // How long a shutdown may take before the process is ended (60 s;
    // tests shorten it).
    static void setShutdownLimitSeconds(int seconds);
    void finalizeVPN();
    void stopThreads();

    // 0 when an uninstall with this key is allowed, 1 when not.
    static int canUninstall(const std::string& key);

    std::string getUDID();
    void setUDID(const std::string& udid);
    void initKyvAgentV2(const std::string& udid);

    // Every block of text a command socket client sent: each line is one
    // command, acknowledged (code 4) before it is carried out.
    // The sender's rights decide which commands are served.
    void processSocketCommand(const char* block, const CommandSender& sender);

    // Notifyer. notifyGUI sends codes 0 and 6 to every client and the rest
    // to the front end; while exiting only code 0 goes out.
    void notifyGUI(int code, int64_t value, const char* text) override;
    bool needsReboot() override;
    std::vector<std::string> getMachineMultiString(const std::string& keyPath, const std::string& name) override;
    bool machineRegistryValueExists(const std::string& keyPath, const std::string& name) override;
    bool isServiceRunning(const std::string& serviceName) override;
    AdapterList getConnectedAdapters() override;
    void logDebug(const std::string& text) override;
    void logInfo(const std::string& text) override;
    void logWarning(const std::string& text) override;
    void logError(const std::string& text) override;
    // Wakes the log uploader; does not wait.
    void requestLogUpload() override;
    bool notifyGUIFields(int code, const Fields& fields) override;

    // The connection manager's reports: passed on, and a change of the
    // tunnel's state decides the phase.
    void onVpnNotification(int code, int64_t value, const std::string& text);

    // The analyzer conditions by name; each reaches the server through instance().
    static std::vector<std::pair<std::string, std::function<bool()>>> analyzerConditions();
    // The agent-link report of the vital signs; the caller releases it.
    json_object* buildQuellixDiagnosticJson();
    // The agent-link checks of that report: a connect test to address and
    // port, and whether nothing listens on the port.
    static std::string checkLocalPortConnect(const std::string& address, int port);
    static bool checkPortListening(int port);
    // Now in UTC as "%Y-%m-%d %H:%M:%S", or kInvalidTime.
    static std::string getTimeString();
    static constexpr const char* kInvalidTime = "INVALID TIME";

    // The front ends' view of the state.
    void sendFullStatus();
    void sendHomeData();
    void sendIdentityStatus();
    // The caller holds m_lztPause.mutex.
    void sendLztStatus(bool refreshing);
    void sendVpnState();

    // LAN zero trust as the policy and the user's pause leave it.
    bool setLztCanDisable(bool canDisable);
    void setLztPaused(bool pause, bool refreshing);
    void storeLztResumeTime(int64_t resumeTime);
    bool setLZT(bool enforcing);
    void clearLztPause();
    bool isLztPausedByUser();

    // The policies the LAN zero trust and tunnel-policy workers fill, and
    // their enforcement.
    LztPolicy& lztPolicy() { return m_lztPolicy; }
    TunnelPolicy& tunnelPolicy() { return m_tunnelPolicy; }
    void addZeroTrustFirewallRules();
    void removeLZTRoutes();
    void addTunnelFirewallRules();

    // Any reason to keep the tunnel down: the user's stop, the portal, the
    // subscription, a pause time still ahead, start paused, until restart.
    bool shouldBePaused();
    VpnState reconnectVPN();
    void setUseLocalDNS(bool useLocalDns);
    static void sleepAMinuteOrTwo();
    bool requestOvpnRefresh() override;
    // The run loop's quit: the service cleans up and ends with -1, and the
    // service manager's restart follows.
    void shutDownService() override;
    // Asks the tunnel's five API workers for fresh answers from the agent;
    // true when the Ovpn worker was asked already.
    bool requestConnectionRefresh();

    // Tunnel up and down around the connection manager.
    bool connectToVPN();
    VpnState disconnectFromVPN();
    void finishDisconnecting();
    void parseOvpnServers(json_object* answer);
    // Writes m_ovpnProfile to the OpenVPN profile file.
    void writeOvpn();

    // The archive of the product's logs; empty when none was made.
    std::string collectLogs(const std::string& temp, const std::string& desktop);

    bool startWatchingNetworkEvents() override;
    void stopWatchingNetworkEvents();

    // Companion services and staged binaries.
    void updateServices();
    void waitAMinute();
    void installNewOpenvpn();
    void installNewWireguard();

    // Clears the settings a reboot makes stale when the machine has been up
    // for less than five minutes.
    static void checkUptime();

    Conditional& trigger(ApiId id) { return m_apiTriggers[static_cast<size_t>(id)]; }

    // The back-end call wrappers and the verification state every job shares.
    ApiResponse getApiResponse(const ApiRequest& request, bool repairNetwork, bool requireBody);
    ApiResponse postApiResponse(const ApiRequest& request, bool requireBody, bool retry);
    ApiResponse postWithRetry(const ApiRequest& request, bool requireBody, VTCurl& client, bool notifyFrontEnd,
                              bool interruptible, bool retry);
    static int exponentialBackoff(int power, int base, int cap);
    void verifyNotActive();
    void verifyActive();
    // The agent bridge for other components, always asking for fresh data.
    std::string getKyvAgentV2Response(const std::string& route, const std::string& body, std::string& reply,
                                      uint32_t& status) override;
    // Samples the processor times; the connection statistics read m_cpuUsage.
    void getCpuUsage();
    double cpuUsage() const { return m_cpuUsage; }
    // Lowers the API's retry-now flag; true when it was raised.
    bool takeRetryNowFlag(ApiId id);
    // Reads and lowers the API's refresh-cache request for the agent.
    bool takeRefreshCache(ApiId id);
    // Where the device sits in its network, as the jobs' form text; empty
    // when no default gateway is found.
    std::string getInterfaceParams(bool gatewayOnly);
    bool updateNetworkIP();
    // The gateway's MAC address as upper-case hexadecimal; empty when unknown.
    static std::string lookupGatewayMac(const std::string& gateway);
    // True when an IPv4 address change came within the time-out.
    static bool waitForNetworkChangeEvent(int timeoutMs);
    // The phase watchdog's tick (100 ms; tests shorten it).
    static void setWatchdogTickMs(int milliseconds);
    // What a job on the common pattern uses of the server.
    JobEnvironment jobEnvironment();
    KYVPhaseMachine& phaseMachine() { return m_phaseMachine; }
    // The phase queries the back-end call runner takes.
    bool isConnectingOrPaused() { return m_phaseMachine.isConnectingOrPaused(); }
    bool isStartupOrConnecting() { return m_phaseMachine.isStartupOrConnecting(); }
    bool isInitialized() const { return m_initialized; }

private:
    friend void checkIpsecAdapterCallback(VTServer& server);

    using ThreadHolder = std::unique_ptr<SmartThread>;
    using PlainThread = std::unique_ptr<std::thread>;

    void loadHealthCheckSettings();
    void removeOldUpdateVersion();
    void selectHostDefaults();
    void selectHosts();
    void readPauseState();
    // True when a user's LAN zero trust pause is still ahead.
    bool readLztPauseState();
    void updateDevSettings();
    void registerPhaseSteps();
    void buildJobServices();
    void startThreads();
    void setDnsRole();
    void setVpnRestriction();
    void runBody();
    static void cleanupBody();
    void finalizeSocket();

    static void joinSmartThread(ThreadHolder& thread, const char* name);
    static void joinThread(PlainThread& thread, const char* name);

    void verifyDNSSettings();
    const char* pauseReason();

    // Worker bodies of the back-end synchronisation and the network
    // protection (interim until those land).
    void logUploader();
    void sendCrashLogs();
    void timers();
    void getHome();
    void getSubscription();
    void getServerName();
    void sendUpdate();
    void getOvpn();
    void getWireguard();
    void getLZT();
    void getConnectionCerts();
    void registerThread();
    void getCertificate();
    void stopLztThread();
    void runAnalyzers();
    void currentUsers();
    void getIdentity();
    void runLogout();
    void checkConnectionThread();
    void checkConnection(const std::string& target, const std::string& closestServer);
    void runHttpHealthChecks();
    void notify();
    void refreshAPIS();
    void apiPollTimes();
    void checkVitals();
    void RemoveIPFromADDNS();
    void getTunnelWFP();
    void ipv6StateChangeThread();
    void phaseWatchdog();
    void watchNetworkAdapters();
    void killPingProcesses();

    // Steps of the phase machine.
    KYVPhaseMachine::StepTable buildStepTable();
    KYVPhaseMachine::StepResult startupDecision();
    void refreshBeforeConnecting();
    void enterPause();
    void ensureCleanedUp();
    bool isSettledOrCleaning();
    void stopConnectionCheck();
    void onConnected();
    void queueIpv6Request(bool disable);

    // Triggers: fire and wait until the worker is done (or the process exits).
    void fireAndWait(ApiId id);
    void fireAndWaitIfOlder(ApiId id, int64_t seconds);
    void resetConnectStamps();

    // Commands.
    void cmdStatusCommand(bool updateReady);
    void cmdStart();
    void processStopCommand(const SocketCommand& command);
    void cmdSetUdid(const SocketCommand& command);
    void processQuitCommand();
    void cmdZipLogs(const SocketCommand& command);
    void cmdPauseLzt(const SocketCommand& command);
    void resumeLztOnTimer();
    // True when the service lock came off both services.
    static bool unlockServices();

    std::string collectLogsThroughAgent(const std::string& desktop);
    std::shared_ptr<VTSocket> socket();
    std::string gatewayMac();
    std::string primaryIp();
    std::string subscriptionResponse();

    void processRegisterCommand(json_object* command);
    // The single-sign-on re-authentication timer (seconds since 1970).
    bool isReauthTimerRunning();
    void startReauthTimer(int64_t expiry);
    void stopReauthTimer();
    bool isReauthTimerDue();
    // The tunnel address on the machine's own DNS server.
    void addDnsARecord();
    std::string getRouterMacAddress();
    void cyclePrimaryAdapter();
    // The rest of the DNS server role.
    void removeDnsARecord();
    void resetDnsListeningAddresses();
    void flushDnsServerCache();
    DnsServerRole dnsServerRole();

    // Wake the timers when a pause or resume time changes, and the idle
    // workers and the wait-a-minute worker when they are told to stop.
    ExitWake m_timersWake;
    ExitWake m_stopWake;

    std::unique_ptr<VTCurl> m_curl;
    std::mutex m_threadsMutex;
    std::mutex m_udidMutex;
    std::string m_udid;
    std::array<Conditional, kApiCount> m_apiTriggers;
    std::mutex m_retryNowMutex;
    std::array<bool, kApiCount> m_retryNow{};
    int64_t m_logUploadTimeoutMs = 300000;

    ThreadHolder m_logUploaderThread;
    PlainThread m_phaseThread;
    ThreadHolder m_sendCrashReportsThread;
    ThreadHolder m_timersThread;
    ThreadHolder m_homeThread;
    ThreadHolder m_subscriptionThread;
    ThreadHolder m_serverNameThread;
    ThreadHolder m_updateThread;
    ThreadHolder m_ovpnThread;
    ThreadHolder m_wireguardThread;
    ThreadHolder m_lztThread;
    ThreadHolder m_connectionCertsThread;
    ThreadHolder m_waitAMinuteThread;
    ThreadHolder m_registerThread;
    ThreadHolder m_certificateThread;
    ThreadHolder m_stopLZTThread;
    ThreadHolder m_analyzersThread;
    ThreadHolder m_usersThread;
    ThreadHolder m_identityThread;
    ThreadHolder m_logoutThread;
    ThreadHolder m_updateServicesThread;
    ThreadHolder m_continuousPerformanceThread;
    ThreadHolder m_notifyThread;
    ThreadHolder m_refreshApiThread;
    ThreadHolder m_apiPollTimeThread;
    ThreadHolder m_checkVitalSignsThread;
    ThreadHolder m_removeAdDnsThread;
    ThreadHolder m_startTunnelWFPThread;
    PlainThread m_ipv6StateChangesThread;
    PlainThread m_watchdogThread;
    ThreadHolder m_networkAdapterWatchThread;

    std::string m_serial;
    // Shared so that a notification on its way out keeps the socket alive
    // while the shutdown closes it; the pointer itself is guarded.
    std::mutex m_socketMutex;
    std::shared_ptr<VTSocket> m_socket;
    std::unique_ptr<VTVPNConn> m_vpnConn;
    std::atomic<bool> m_useLocalDns{false};
    std::atomic<bool> m_isDnsServer{false};
    std::atomic<int32_t> m_httpHealthCheck{0};
    std::atomic<int32_t> m_httpHealthCheckTimeOutSeconds{0};
    std::atomic<int32_t> m_httpHealthCheckFailCount{0};
    std::atomic<bool> m_fileScan{false};
    std::atomic<bool> m_eventLog{false};
    std::unique_ptr<KYVServiceManager> m_updaterService;
    std::unique_ptr<KYVServiceManager> m_watchdogService;
    std::unique_ptr<KYVDatabase> m_settingsDb;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_initialized{false};
    std::vector<ApiId> m_connectResetApis;
    BackendHosts m_serverNames;
    Notifying<int64_t> m_pauseUntil{m_timersWake, 0};
    Notifying<bool> m_pauseUntilRestart{m_timersWake, false};
    KYVPhaseMachine m_phaseMachine;
    PollTimeTable m_apiPollTimes;
    std::unique_ptr<BackendCalls> m_backendCalls;
    std::unique_ptr<VerificationState> m_verification;
    std::unique_ptr<InterfaceParams> m_interfaceParams;
    CpuUsage m_cpu;
    std::atomic<double> m_cpuUsage{0};
    asio::thread_pool m_taskPool{2};
    asio::strand<asio::thread_pool::executor_type> m_strand;
    std::atomic<bool> m_kyvAgentV2Initialized{false};
    std::unique_ptr<velto::core::Heartbeater> mKyvAgentV2Heartbeat;

    DevOverrides m_devOverrides;
    std::atomic<bool> m_developerMode{false};
    std::atomic<bool> m_watchingNetworkEvents{false};
    Notifying<bool> m_stopUsersThread{m_stopWake, false};
    // Ends the connection check's ping run.
    StopFlag m_stopConnectionCheck;
    Notifying<bool> m_stopWaitingAMinute{m_stopWake, false};
    std::atomic<bool> m_vpnLogout{false};

    // Phase steps.
    std::atomic<bool> m_connectedPhaseAlive{false};
    std::atomic<bool> m_pausedPhaseAlive{false};
    // A VPN state went to the front end since the phase watchdog last looked.
    std::atomic<bool> m_vpnStateSent{false};
    // A notification found no client to take it, and none has reached a front end since.
    std::atomic<bool> m_notifyFailing{false};
    std::atomic<bool> m_justConnected{false};
    std::atomic<int32_t> m_vpnModes{0};

    // Commands.
    std::atomic<bool> m_verifyFailed{false};
    std::atomic<bool> m_userStopped{false};
    std::atomic<bool> m_pausedReceived{false};
    std::atomic<bool> m_disableUI{false};
    std::atomic<bool> m_ssoEnabled{false};
    std::atomic<bool> m_logLevelFromGui{false};
    std::array<std::atomic<bool>, kApiCount> m_refreshCache{};
    std::mutex m_guiVersionMutex;
    std::string m_guiVersion;
    std::atomic<bool> m_lztEnabled{false};
    std::atomic<bool> m_openGlMissing{false};
    std::mutex m_registrationResultMutex;
    std::string m_registrationResult;
    std::atomic<bool> m_quitRequested{false};
    RegistrationRequest m_registerRequest;

    // Notifications.
    std::atomic<int32_t> m_lastVpnState{VpnDisconnected};
    std::atomic<bool> m_vpnStateChanged{false};
    std::mutex m_gatewayMacMutex;
    std::string m_gatewayMac;

    // Connection start and stop. Lock order: m_disconnectMutex, then the
    // phase machine's lock, then m_cleanupMutex.
    std::atomic<int32_t> m_authLevel{0};
    std::atomic<int64_t> m_lastReconnectTime{0};
    std::mutex m_disconnectMutex;
    std::mutex m_cleanupMutex;
    std::atomic<bool> m_cleaningUp{false};
    Conditional m_connectionCheckRunning;
    std::mutex m_serverListMutex;
    std::string m_closestServer;
    int32_t m_closestServerPort = 1194;
    std::vector<std::string> m_testServers;
    // The last OpenVPN profile text the back end sent.
    GuardedText m_ovpnProfile;
    LztPause m_lztPause{m_timersWake};

    // Analyzer conditions.
    std::atomic<bool> m_dnsChangeFailed{false};
    std::atomic<bool> m_healthCheckPingTimeout{false};
    std::atomic<bool> m_healthCheckFailDns{false};
    std::atomic<bool> m_healthCheckFail{false};
    std::atomic<int32_t> m_httpHealthCheckFailures{0};
    // The connection quality; only the connection check's output thread uses them.
    std::string m_qualityText;
    std::string m_qualityColor;

    // Status and LAN zero trust.
    std::atomic<bool> m_lztCanDisable{false};
    std::atomic<bool> m_lztEnforcing{false};
    std::atomic<bool> m_pauseConnection{false};
    std::atomic<bool> m_saseEnabled{true};
    std::atomic<bool> m_startPaused{false};
    std::atomic<bool> m_stateChanged{false};
    std::atomic<bool> m_zeroTrust{false};
    std::atomic<bool> m_disableIPv6{false};
    std::mutex m_identityMutex;
    std::string m_identityEmail;
    std::atomic<int64_t> m_ssoExpiry{0};
    std::atomic<bool> m_hasIdentityProvider{false};
    std::mutex m_documentsMutex;
    std::string m_homeResponse;
    std::string m_subscriptionResponse;
    std::mutex m_ipv6QueueMutex;
    std::deque<bool> m_ipv6Requests;
    Conditional m_ipv6Wake;

    // Identity and single sign-on.
    std::atomic<bool> m_startPausedKnown{false};
    std::shared_ptr<ReauthTimer> m_reauthTimer;

    // Subscription.
    std::atomic<bool> m_lztDisabledBySubscription{false};
    std::atomic<bool> m_servicesFromHome{false};

    // Home policy.
    std::atomic<bool> m_delayNextHome{false};
    GuardedText m_dnsSuffix;
    GuardedText m_addKyvIpToAdDns;
    GuardedText m_dnsIP;
    GuardedText m_dnsBackupIP;
    GuardedText m_vpnIp;
    std::atomic<bool> m_icmpHealthCheck{true};
    std::atomic<int32_t> m_icmpHealthCheckTimeoutSeconds{2};
    std::atomic<int32_t> m_icmpHealthCheckFailCount{10};
    std::atomic<bool> m_icmpPerformanceCheck{true};
    std::atomic<bool> m_showQuality{false};
    std::mutex m_httpHealthChecksMutex;
    std::vector<HttpHealthCheck> m_httpHealthChecks;
    Conditional m_removeAdDnsTrigger;

    // LAN zero trust and tunnel policy enforcement.
    LztPolicy m_lztPolicy;
    TunnelPolicy m_tunnelPolicy;
    LztEnforcer m_lztEnforcer;
};

// The process-wide server's retry-now flag of the API (see VTServer::takeRetryNowFlag).
bool takeRetryNowFlag(ApiId id);

// Unix time (seconds) of the last connection; the constructor's time until then.
extern std::atomic<int64_t> connectTime;

// The single-sign-on switch "ssoFeatureEnabled": on when empty, else its
// leading decimal number taken as a truth value.
bool isSsoFeatureEnabled();
// Two upper-case hexadecimal digits per byte (gateway MAC addresses).
std::string bytesToUpperHex(const unsigned char* data, size_t length);
// The API call runner's request to look at the IPsec adapter.
void checkIpsecAdapterCallback(VTServer& server);
// A UDID the core accepts: letters, digits and inner hyphens, at most 64.
bool isWellFormedUdid(const std::string& udid);
// Command 6: only says whether local logging was asked on or off.
void handleLocalLoggingCommand(VTServer& server, json_object* command);

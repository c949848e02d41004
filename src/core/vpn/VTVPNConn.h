#pragma once

#include "common/CommandSocketProtocol.h"
#include "common/Conditional.h"
#include "common/ExitWake.h"
#include "common/SmartThread.h"
#include "core/vpn/NetworkListManager.h"
#include "core/vpn/VpnOwner.h"
#include "core/vpn/VpnRecords.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTProcess.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class KYVDatabase;
struct stack_st_X509;

// The core's one VPN connection, whatever its type: it brings the tunnel up
// by trying WireGuard, OpenVPN and IPsec in turn, keeps the tunnel's routes,
// DNS suffix, SMB setting and network category, and reports every change to
// its owner as queued notifications delivered in order on a thread of its
// own. Lifecycle: constructor, init, any other operation, cleanup, destructor.
//
// Lock order where two are needed: m_certsLock, m_routesMutex,
// m_ovpnProcessMutex, m_stateLock; rasMutex() encloses whole remote-access
// steps. Flags and counters are atomics used without locks.
class VTVPNConn {
public:
    using NotificationCallback = std::function<void(int code, int64_t value, const std::string& text)>;

    static constexpr const char* kOvpnProfile = "c:\\ProgramData\\KYV Connect\\kyvconnect-openvpn.ovpn";
    static constexpr const char* kOvpnBackupProfile = "c:\\ProgramData\\KYV Connect\\kyvconnect-backup.ovpn";
    static constexpr const char* kOvpnLog = "C:\\Program Files\\KYV Connect\\log\\velto-openvpn.log";
    static constexpr const char* kOvpnAuthFile = "c:\\ProgramData\\KYV Connect\\kyvconnect-auth.conf";
    // The management interface's password of the running OpenVPN: a fresh
    // one per launch, kept until the stop so that a restarted core can log in.
    static constexpr const char* kOvpnManagementPasswordFile =
        "c:\\ProgramData\\KYV Connect\\kyvconnect-management.conf";
    static constexpr const char* kOvpnProgram = "c:\\Program Files\\KYV Connect\\kyvvpn.exe";
    // Where OpenVPN is told to listen for its management interface, and so
    // where the core reaches it.
    static constexpr const char* kOvpnManagementHost = "127.0.0.1";
    static constexpr std::chrono::milliseconds kNotificationPoll{100};
    static constexpr int kIdlePollsBeforeResend = 300;

    // Held around every replacement of the OpenVPN profile, every launch
    // with it and every deletion of it, so that a stop can tell the profile
    // its launch used from one written for the next connect.
    static std::mutex& ovpnProfileMutex();

    VTVPNConn();
    ~VTVPNConn();
    VTVPNConn(const VTVPNConn&) = delete;
    VTVPNConn& operator=(const VTVPNConn&) = delete;

    // 0, or -1 when a thread could not be started.
    int init(VpnOwner* owner, NotificationCallback callback);
    void cleanup();

    // True when a tunnel is up (or the attempt was given up because the
    // process is exiting).
    bool connectToVPN(const ServerRecord& server, const std::string& primaryIp);
    // Ends the wait after a failed attempt early: what it failed on (the
    // agent's bridge) answers again, so the next attempt need not wait.
    void endPacing();
    void disconnect();
    ServerRecord connectedServer();
    bool isWindows10OrLater();

    void notify(int code, int value, const std::string& text = "");
    void setOvpnState(VpnState state);
    void setStatusWord(StatusWord word);
    VpnState getVpnState();
    int getStatusWord();
    VpnType getConnectionType() const { return m_connectionType; }
    bool isIPSec() const { return m_connectionType == VpnType::IPsec; }

    std::string getDnsSuffix();
    bool hasOvpnCredentials();
    std::string getOvpnAuthText();
    bool certificateInstallFailed() const { return m_bCertInstallFailed; }
    bool wintunFailed() const { return m_bWintunFailed; }
    bool needsReboot() const { return m_bNeedsReboot; }
    // Clears the three failure flags; the value the Wintun flag had.
    bool clearFailureFlags();
    bool doneAddingRoutes() const { return m_bDoneAddingRoutes; }
    bool doneParsingOvpnLog() const { return m_bDoneParsingOvpnLog; }
    // The tunnel address openvpn last reported for this launch; empty
    // without one.
    std::string ovpnTunnelAddress()
    {
        std::shared_lock lock(m_stateLock);
        return m_ovpnTunnelAddress;
    }

    void SetUseLocalDNS(bool useLocalDns);
    void setConnectionCerts(const std::string& ca, const std::string& cert, const std::string& key);
    void setWireguardDnsServers(const std::vector<std::string>& servers);
    void setWireguardPorts(const std::vector<std::string>& ports);
    void setWireguardRoutes(const std::vector<RouteEntry>& routes);
    void setWireguardConfig(const WireguardConfig& config);
    void setAgentWireguardConfig(const std::string& config);
    void setDnsIP(const std::string& ip);
    void setDnsBackupIP(const std::string& ip);
    void setDnsSuffix(const std::string& suffix);
    // The URL texts of the home policy's health-check hosts.
    void setHttpHealthCheckHosts(const std::vector<std::string>& urls);
    void setIsWindowsServer(bool isServer);
    void setVpnModes(int modes);
    void setNoWinVpnCleanup(bool noCleanup);
    void setUDID(const std::string& udid);
    void setOvpnCredentials(const std::string& user, const std::string& password);
    // The tunnel material last handed over by the back-end jobs.
    struct ConnectionCerts {
        std::string ca;
        std::string cert;
        std::string key;
    };
    ConnectionCerts connectionCerts();
    std::pair<std::string, std::string> ovpnCredentials();
    std::vector<RouteEntry> wireguardRoutes();
    std::vector<std::string> wireguardPorts();
    std::vector<std::string> wireguardDnsServers();
    WireguardConfig wireguardConfig();
    std::string agentWireguardConfig();
    // "0" none, "1" WireGuard only, "2" OpenVPN only, "3" IPsec only.
    void setVpnRestrict(const std::string& restriction);
    int vpnRestrict() const { return m_vpnRestrict; }
    // What the home policy set for the tunnels to come.
    int vpnModes() const { return m_vpnModes; }
    struct DnsPolicy {
        std::string suffix;
        std::string address;
        std::string backupAddress;
        std::vector<std::string> healthCheckHosts;
    };
    DnsPolicy dnsPolicy();
    void setDevMode(bool devMode);

    // Tunnel routes.
    bool manuallyAddRoutes();
    void manuallyRemoveRoutes();
    void recoverRoutes();
    // Called with m_routesMutex held.
    void undoRecordedRoutes();

    // DNS suffix, SMB multichannel and network category of the tunnel.
    void updateDeviceDnsSuffix(const std::string& suffix);
    void setSmbMultichannel(bool enable);
    void setSmbMultichannelForVpn();
    // The in-process WireGuard stop: multichannel back on when this
    // connection switched it off.
    void restoreSmbMultichannel();
    void setNetConnectionProfile();

    // Back ends (their own files).
    void removeCACert();
    void checkIPSecAdapter(bool atStartup);
    void ensureOpenVpnNotRunning();

    // The notification thread's poll step (tests shorten it).
    void setNotificationPollInterval(std::chrono::milliseconds interval) { m_notifyPoll = interval; }

    // The waits of the OpenVPN log's repairs and of the TAP adapter toggle
    // (tests shorten them).
    struct OvpnRepairTimings {
        // After "Initialization Sequence Completed With Errors".
        std::chrono::milliseconds ipFailurePause{60000};
        // How long each netsh run of the toggle may take before it is ended.
        std::chrono::milliseconds tapCommandLimit{60000};
        // Between two looks at whether the disabled adapter is down.
        std::chrono::milliseconds tapDownPoll{100};
    };
    void setOvpnRepairTimings(const OvpnRepairTimings& timings) { m_ovpnRepairTimings = timings; }

    // How the WireGuard back end paces itself: the agent status poll's
    // interval and how long it keeps asking, and the statistics thread's
    // step (a report every ten steps). Tests shorten them.
    struct WireguardPacing {
        std::chrono::milliseconds statusPoll{5000};
        std::chrono::milliseconds statusLimit{130000};
        std::chrono::milliseconds statsStep{1000};
    };
    void setWireguardPacing(const WireguardPacing& pacing);

    // The one connection of the process (null before the first is built).
    static VTVPNConn* current() { return s_current; }
    // Serialises remote-access work across the process.
    static std::mutex& rasMutex();

private:
    void processNotifications();
    void resetIPSec();
    void waitForQuit();
    void joinWorkers();
    void disconnectOpenVpn();
    std::vector<RouteEntry> refusedRoutes(const std::vector<RouteEntry>& routes, const std::vector<RouteEntry>& refused);
    void runRouteFallbacks(const std::vector<RouteEntry>& refused, bool record);
    void runRemovalCommands(const std::vector<RouteEntry>& routes, bool atInfo);
    bool connectionCheck();

    bool tryTunnels(const ServerRecord& server, const std::string& primaryIp);
    // A failed attempt that cost nothing would be retried at once, so the
    // connect waits what a failed one costs before it reports the failure.
    void paceFailedConnect(const ServerRecord& server);
    // The attempt reports Connecting while it waits, so that the server's
    // stop disconnects it, which ends the wait.
    std::atomic<bool> m_bPacing{false};
    std::atomic<bool> m_bPacingEnded{false};

    // WireGuard back end.
    bool connectToWireguardServer(int port, const std::string& primaryIp);
    void stopWireGuard();
    bool kyvAgentV2WireguardDisconnect();
    void wgStats();
    bool runWireGuard(int port, const std::string& primaryIp);
    bool afterWireguardConnected();
    bool wireguardFailed();
    bool kyvAgentV2ConnectToWireguardServer(int port, const std::string& primaryIp);
    bool kyvAgentV2WireguardConnect();
    bool kyvAgentV2WireguardConnectStatus(std::string& status);
    // False when the agent did not answer with its counters.
    bool kyvAgentV2WireguardGetStats(uint64_t& received, uint64_t& sent, uint64_t& lastHandshake,
                                     std::string& endpointIp, std::string& endpointPort);
    void kyvAgentVStopWireguard();
    // Whether the agent's tunnel the connect confirmed is still up, after a
    // statistics request that was answered or not; misses counts the
    // unanswered ones in a row.
    bool agentTunnelStillUp(bool answered, int& misses);
    void agentTunnelLost();
    bool agentBridgeCall(const std::string& route, const std::string& body, std::string& reply);
    // Waits one step, or less when a pause, a stop, the quit flag or the
    // process's exit comes; true when the wait ran its course.
    bool wireguardWait(std::chrono::milliseconds length, unsigned stopsBefore);
    WireguardPacing wireguardPacing();

    // OpenVPN back end.
    bool connectManagementSocket(bool quiet);
    bool GetOVPNConnState();
    void shutdownOpenVpn();
    // The OpenVPN log's new lines scanned: true when one called for action,
    // fatal when the management socket can no longer stop OpenVPN.
    bool checkOvpnLogForErrors(bool& fatal);
    void stopOpenVpnProcess();
    bool readOvpnContents();
    bool connectToOpenVpn(const std::string& profilePath);
    void cleanupAfterOpenVpnStop();
    void removeTunAdapter(bool broken);
    // An adapter that stays unopenable: removed with its GUID on a thread of
    // its own, then the service ends, and its restart makes a new one.
    void startBrokenAdapterRemoval();
    void joinBrokenAdapterRemoval();
    void mgmtMonitorThread();
    void logMonitorThread();
    void sigtermThread();

    // OpenVPN log monitor (VTVPNConnOvpnLog.cpp).
    // How a log rule ends the reading: not, with true, or with the error so far.
    enum class LogRuleEnd {
        Continue,
        WithTrue,
        WithError,
    };
    LogRuleEnd applyOvpnLogRules(const std::string& line, const std::string& collected, bool& error, bool& fatal);
    void readRouteCount(const std::string& line);
    void recordRouteCommand(const std::string& line);
    void enableDhcpMediaSense();
    void stopAfterOvpnLogError(bool fatal);
    // Sleeps until the length passed or the connection quits.
    void pauseUnlessQuitting(std::chrono::milliseconds length);
    // Makes the connection an OpenVPN one and wakes the log monitor, which
    // rests while the connection is of another type.
    void becomeOpenVpn();

    // TAP adapter (VTVPNConnTap.cpp).
    std::string findTapAdapterName();
    void fixTapDnsFlags();
    void toggleTapAdapter();
    // False when the netsh command could not be started.
    bool runTapCommand(const std::string& name, const char* state);

    // Reaches the private operations of the OpenVPN log and TAP repairs in tests.
    friend class VTVPNConnProbe;

    // OpenVPN process control.
    friend class OpenVpnProbe;
    // The launch's command line for a profile, a management port and
    // whether the Wintun adapter is named.
    static std::string openVpnCommandLine(const std::string& profilePath, int port, bool withDevNode);
    int launchOpenVpn(const std::string& profilePath);
    bool checkSigtermThread();
    void exitOpenVpn();
    void deleteOpenVpnFiles();
    // Under ovpnProfileMutex(): notes which profile file a launch uses, and
    // removes the profile (only the one last launched with when
    // onlyTheLaunched is set); 0 when it was removed, -1 when not, 1 when a
    // newer one was kept.
    void noteOvpnProfileLaunched();
    int removeOvpnProfile(bool onlyTheLaunched);
    // The connect's own deletion of the profile: 0 when it was removed, else 1.
    int deleteProfile();
    // The guarded clean-up: no second one while one runs.
    void guardedOpenVpnCleanup();
    // Waits while an exiting OpenVPN is on its way out; false when the
    // process began quitting (only when quitAware).
    bool waitForExitingOpenVpn(bool quitAware);
    void startForcedTaskkill();
    // Sleeps, or less when the connection is quitting.
    void pauseFor(std::chrono::milliseconds length);
    bool writeManagementPassword();

    // OpenVPN management client.
    int sendManagementCommand(const std::string& command, bool parseReply, bool log, bool replyOnly);
    std::string parseManagementOutput(const std::string& text);
    void handleStateLine(const std::string& line, std::string& marker, bool& stop);
    // Reads what arrived within timeoutMs into the line buffer: > 0 bytes
    // read, 0 end of stream, -1 failure (winsockError says why), -2 nothing came.
    int readManagement(int timeoutMs, std::vector<std::string>& lines, int& winsockError);
    // What the managed side proves before it gets the password.
    bool managementPeerIsOurs(int socket);
    void forcedRestart();
    VpnState ovpnStateNow();
    void WaitForConnected();
    void afterConnected();
    void runDhcpMediaSense(const std::string& prefix);

    // Wintun adapter; true when "KYV Adapter" exists afterwards.
    bool ensureWintunAdapter();
    std::vector<std::string> duplicateWinTuns();
    void deleteWintunAdapter(bool forceCloseSessions, const std::string& name);

    // IPsec back end.
    bool createVPNConnection(std::string server);
    void fixPbkDnsFlags();
    void disconnectFromIPSec(bool notify);
    static void rasHangUpWorker(VTVPNConn* connection, std::shared_ptr<Conditional> done);
    bool connectToIPSec();
    // The dial's notifier; it reaches the connection through current().
    static void rasDialCallback(unsigned message, int state, uint32_t error);
    void addIPSecSplitRoutes();
    void addKYVRoutes(std::string prefix);
    static std::string rasStateToString(int state);
    // Sets the IPsec state and wakes the threads that rest until a tunnel
    // is being made or is up.
    void announceIpsecState(VpnState state);
    // False when the quit flag was raised during the sleep.
    bool sleepUnlessQuitting(std::chrono::milliseconds duration);
    bool hasIPSecConnection();
    bool insertVPNCACert();
    // Appends the certificates of a PEM text; how many, -1 when it cannot be read.
    static int readPemCertificates(stack_st_X509* stack, const std::string& text);
    // Key bundles left by an import that never finished.
    static void removeIpsecBundles();
    void removeVPNConnection(bool hangUp);
    void removeVPNCACert();
    bool tryIPSecServer(const ServerRecord& server);
    // The server address of the phone-book entry; the result code of the read.
    int readIpsecEntryServer(std::string& address);
    void ipsecStatsThread();
    void ipsecStateThread();

    // Owner link, notifications and threads.
    NotificationCallback m_callback;
    VpnOwner* m_owner = nullptr;
    std::deque<VpnNotification> m_notifications;
    std::mutex m_notifyMutex;
    std::unique_ptr<SmartThread> m_notifyThread;
    std::unique_ptr<SmartThread> m_disconnectThread;
    std::unique_ptr<SmartThread> m_statsThread;
    std::thread m_hMgmtMonitorThread;
    std::thread m_hLogMonitorThread;
    std::thread m_hSigtermThread;
    std::thread m_hIpsecStatsThread;
    std::thread m_hIpsecStateThread;
    std::thread m_brokenAdapterThread;
    std::mutex m_brokenAdapterMutex;
    // Wakes the loops when m_bQuitting is raised.
    ExitWake m_quitWake;
    std::chrono::milliseconds m_notifyPoll = kNotificationPoll;

    // Lifecycle and control flags.
    std::atomic<bool> m_bInitialized{false};
    std::atomic<bool> m_bQuitting{false};
    std::atomic<bool> m_bPausing{false};
    std::atomic<bool> m_bConnCancel{false};
    std::atomic<bool> m_bOvpnStopping{false};
    std::atomic<bool> m_bOvpnCleanupBusy{false};
    std::atomic<bool> m_bIpsecCleanupBusy{false};
    std::atomic<bool> m_bOvpnDisconnectDone{false};
    std::atomic<bool> m_bUseLocalDns{false};

    // Connection type, states and locks.
    std::atomic<VpnType> m_connectionType{VpnType::None};
    VpnState m_ovpnState = VpnDisconnected;
    std::string m_ovpnTunnelAddress; // under m_stateLock
    std::atomic<VpnState> m_ipsecState{VpnDisconnected};
    std::atomic<VpnState> m_wireguardState{VpnDisconnected};
    StatusWord m_statusWord = StatusDisconnected;
    std::shared_mutex m_stateLock;
    Conditional m_connectedCond;
    Conditional m_ovpnLaunched;
    std::atomic<bool> m_bCertInstallFailed{false};
    std::atomic<bool> m_bWintunFailed{false};
    std::atomic<bool> m_bNeedsReboot{false};

    // Connection orchestration.
    std::set<ServerRecord> m_servers;
    std::mutex m_serversMutex;
    ServerRecord m_connectedServer;
    std::string m_gatewayIp;
    std::atomic<int> m_gatewayIfIndex{-1};
    std::atomic<int> m_vpnRestrict{0xFFFF};
    std::atomic<int> m_vpnModes{7};
    std::atomic<bool> m_bUseAgentWireguard{false};
    std::atomic<bool> m_bDevMode{false};
    std::atomic<int> m_ovpnFatalErrorCount{0};
    std::atomic<int> m_ipsecFailureCount{0};
    std::atomic<int> m_completeFailureCount{0};
    std::atomic<int> m_ovpnReconnectCount{0};

    // Settings pushed by the server object.
    std::mutex m_settingsMutex;
    std::string m_dnsIp;
    std::string m_dnsBackupIp;
    const std::string m_dnsPort = "53";
    std::string m_dnsSuffix;
    // The DNS server the OpenVPN profile names, which the IPsec entry uses too.
    std::string m_ovpnProfileDns;
    // The profile file of the last launch, under ovpnProfileMutex(): no
    // launch yet, that file (its index and last write), or none left.
    enum class OvpnProfileSeen { NoLaunch,
                                 Launched,
                                 Removed };
    OvpnProfileSeen m_ovpnProfileSeen = OvpnProfileSeen::NoLaunch;
    uint64_t m_ovpnProfileIndex = 0;
    std::chrono::system_clock::time_point m_ovpnProfileWrite;
    std::string m_udid;
    std::atomic<bool> m_bIsWindowsServer{false};
    std::atomic<bool> m_bNoWinVpnCleanup{false};
    std::vector<std::string> m_localHealthHosts;
    std::mutex m_healthHostsMutex;
    std::string m_ipsecCa;
    std::string m_ipsecCert;
    std::string m_ipsecKey;
    std::shared_mutex m_certsLock;
    std::string m_ovpnUser;
    std::string m_ovpnPassword;
    std::mutex m_ovpnCredsMutex;
    std::vector<RouteEntry> m_tunnelRoutes;
    std::mutex m_routesMutex;
    std::vector<std::string> m_wireguardPorts;
    std::mutex m_wireguardPortsMutex;
    std::vector<std::string> m_wireguardDnsServers;
    std::mutex m_wireguardDnsMutex;
    WireguardConfig m_wireguardConfig;
    std::mutex m_wireguardConfigMutex;
    std::string m_agentWireguardConfig;

    // OpenVPN back end.
    VTProcess::ProcessInformation m_ovpnProcessInfo;
    VTProcess::ProcessInformation m_killProcessInfo;
    std::mutex m_ovpnProcessMutex;
    std::mutex m_ovpnLogMutex;
    std::atomic<bool> m_bDoneParsingOvpnLog{false};
    std::atomic<bool> m_bRecordRoutes{false};
    std::atomic<bool> m_bIpsecDisabled{false};
    std::atomic<bool> m_bIgnoreRasCallback{false};
    // The remote-access connection of the entry, 0 for none; written under
    // rasMutex(), read without it by the hang-up.
    std::atomic<uint64_t> m_hRasConn{0};
    std::atomic<bool> m_bRemovingIpsecEntry{false};
    std::atomic<uint32_t> m_rasError{0};
    std::atomic<int> m_rasCallbackState{0};
    // Under rasMutex().
    int m_rasConnStatus = 0;
    friend struct VTVPNConnIpsecAccess;
    // Under m_routesMutex.
    std::vector<std::string> m_recordedRoutes;
    // Byte offset just past the last complete line scanned; under m_ovpnLogMutex.
    int64_t m_ovpnLogPos = 0;
    std::atomic<uint64_t> m_expectedRouteCount{0};
    std::atomic<bool> m_bOvpnAdapterErrorSeen{false};
    OvpnRepairTimings m_ovpnRepairTimings;

    // OpenVPN process control: the termination-signal sender's handshake.
    std::atomic<bool> m_bSendSigterm{false};
    std::atomic<int> m_sigtermResult{0};
    std::atomic<int64_t> m_sigtermRequestTime{0};
    // Raised when the watchdog replaces the sender: the old one ends.
    std::atomic<int> m_sigtermGeneration{0};
    // The signal sender ended on the quit flag.
    std::atomic<bool> m_bSigtermSenderEnded{false};
    // The fixed waits of the OpenVPN back end (tests shorten them).
    struct OpenVpnWaits {
        std::chrono::milliseconds exitingPass{1000};
        int exitingPasses = 30;
        std::chrono::milliseconds afterLaunch{400};
        std::chrono::milliseconds afterManagement{100};
        std::chrono::milliseconds sigtermWatchdog{60000};
        std::chrono::milliseconds processEnd{30000};
        std::chrono::milliseconds adoptedKillPause{30000};
        std::chrono::milliseconds exitRetry{1000};
        std::chrono::milliseconds exitWindow{30000};
        std::chrono::milliseconds afterExitError{10000};
        std::chrono::milliseconds greeting{10000};
        std::chrono::milliseconds connectRetry{100};
        // A command's reply; the termination signal's sender has its own watchdog.
        std::chrono::milliseconds reply{30000};
        // Wintun: after an adapter was opened or made, before the retry
        // after "already exists", and between its attempts.
        std::chrono::milliseconds wintunSettle{10000};
        std::chrono::milliseconds wintunRetryPause{10000};
        std::chrono::milliseconds wintunAttemptPause{1000};
        int wintunAttempts = 60;
    };
    OpenVpnWaits m_ovpnWaits;

    // OpenVPN management client. Reads of the socket and its line buffer
    // are under m_mgmtReadMutex; lines are parsed after it is released.
    std::atomic<int> m_mgmtSocket{-1};
    std::atomic<int> m_mgmtPort{6733};
    std::atomic<int> m_ovpnConnectTimeoutMs{60000};
    std::atomic<int64_t> m_lastCountTime{0};
    std::mutex m_mgmtReadMutex;
    std::string m_mgmtPartialLine;
    std::function<bool(int socket)> m_mgmtPeerCheck;

    // Wintun adapter.
    static constexpr const char* kWintunLibrary = "C:\\Program Files\\KYV Connect\\wintun.dll";
    const void* getWinTunDLL();
    // Opens or makes "KYV Adapter" with the stored GUID; false when neither worked.
    bool openOrCreateWintun(bool newGuid);
    const void* m_hWintunDll = nullptr;
    std::atomic<bool> m_bWintunAdapterReady{false};
    std::mutex m_wintunMutex;

    // WireGuard back end; the endpoint under m_serversMutex.
    std::string m_wgEndpointIp;
    std::string m_wgEndpointPort;
    std::string m_vpnAdapterIndex;
    WireguardPacing m_wireguardPacing;
    std::mutex m_wireguardPacingMutex;
    // Counts the WireGuard stops, so that a wait in progress sees one that
    // began and ended while it slept.
    std::atomic<unsigned> m_wireguardStops{0};
    // The agent answered SUCCESS for this tunnel, and no stop came since.
    std::atomic<bool> m_agentTunnelUp{false};

    // Tunnel routes, network list.
    std::vector<RouteEntry> m_staticRoutes;
    std::unique_ptr<KYVDatabase> m_routesDb;
    std::atomic<bool> m_bDoneAddingRoutes{false};
    std::unique_ptr<NetworkListManager> m_networkList;
    std::atomic<bool> m_bSmbMultichannelDisabled{false};

    static std::atomic<VTVPNConn*> s_current;
};

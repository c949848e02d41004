/*
 * Holds the life cycle and shared state of the VPN connection for WireGuard, OpenVPN and IPsec.
 * init clears what an earlier run left behind, starts the threads and either adopts or stops an
 * OpenVPN that is still running; cleanup stops the active connection, raises the quit flag and
 * joins the workers. State changes go through notify into a queue that one thread delivers to the
 * callback. Settings arrive through setters, each group under its own lock, and are read back as
 * copies.
 */
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/KYVDatabase.h"
#include "core/server/VTServer.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

using kyv::platform::WinPath;

std::atomic<VTVPNConn*> VTVPNConn::s_current{nullptr};

// One mutex for the whole process. init and cleanup hold it while they look at or remove the IPsec
// connection.
std::mutex& VTVPNConn::rasMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The network list manager may be null, as its factory returns null on failure;
// SetNetworkConnectionProfile copes with that.
VTVPNConn::VTVPNConn() : m_routesDb(std::make_unique<KYVDatabase>(Routes)), m_networkList(createNetworkListManager())
{
    m_connectedCond.set(0);
    s_current = this;
}

VTVPNConn::~VTVPNConn()
{
    // The threads read the members. cleanup has ended all but the statistics
    // loop, which ends on the same quit flag or on the process's exit; an
    // init that failed half-way may have left some running.
    {
        // The flag is set under the wake mutex so that a thread that has just tested it and is
        // about to sleep cannot miss the wake-up.
        std::lock_guard lock(m_quitWake.mutex());
        m_bQuitting = true;
    }
    m_quitWake.notifyAll();
    joinWorkers();
    for (auto* thread : {&m_statsThread, &m_disconnectThread, &m_notifyThread}) {
        if (*thread) {
            (*thread)->join();
            thread->reset();
        }
    }
    // The exchange needs a variable to compare with. If a newer object has taken over s_current
    // meanwhile, its pointer stays.
    VTVPNConn* self = this;
    s_current.compare_exchange_strong(self, nullptr);
}

// Returns 0 when everything is up and -1 when a thread could not be started. Threads started
// before the failure keep running until cleanup or the destructor joins them.
int VTVPNConn::init(VpnOwner* owner, NotificationCallback callback)
{
    KYV_LOG(LOG_DEBUG, "VPN: Initialize VPN connection manager");
    std::remove(WinPath::toHost(kOvpnBackupProfile).c_str());
    // A credential file outlives its connect only when the core crashed.
    std::remove(WinPath::toHost(kOvpnAuthFile).c_str());
    // Owner and callback are stored before the first thread starts, because the threads use them
    // without a lock.
    m_owner = owner;
    m_callback = std::move(callback);
    recoverRoutes();

    try {
        m_notifyThread = std::make_unique<SmartThread>(&VTVPNConn::processNotifications, this);
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "could not create notification thread, exiting");
        VTServer::cleanup(60);
        return -1;
    }
    // Pairs the member that holds a thread with the method it runs and the message for a failed
    // start, so one loop can start all five.
    struct Worker {
        std::thread VTVPNConn::*handle;
        void (VTVPNConn::*body)();
        const char* failure;
    };
    static const Worker kWorkers[] = {
        {&VTVPNConn::m_hMgmtMonitorThread, &VTVPNConn::mgmtMonitorThread, "VPN: Could not create thread to monitor Openvpn connection"},
        {&VTVPNConn::m_hLogMonitorThread, &VTVPNConn::logMonitorThread, "VPN: Could not create thread to monitor Openvpn log"},
        {&VTVPNConn::m_hSigtermThread, &VTVPNConn::sigtermThread, "VPN: Could not create thread to send sigterm to openvpn socket"},
        {&VTVPNConn::m_hIpsecStatsThread, &VTVPNConn::ipsecStatsThread, "VPN: Could not create thread to check ipsec connection statistics"},
        {&VTVPNConn::m_hIpsecStateThread, &VTVPNConn::ipsecStateThread, "VPN: Could not create thread to poll ipsec connection state"},
    };
    for (const Worker& worker : kWorkers) {
        try {
            this->*worker.handle = std::thread(worker.body, this);
        } catch (const std::system_error&) {
            KYV_LOG(LOG_ERROR, worker.failure);
            return -1;
        }
    }
    try {
        m_statsThread = std::make_unique<SmartThread>(&VTVPNConn::wgStats, this);
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "VPN: Could not create thread to collect wireguard statistics");
        return -1;
    }

    removeIpsecBundles();
    {
        std::lock_guard ras(rasMutex());
        if (hasIPSecConnection()) {
            KYV_LOG(LOG_DEBUG, "Connected to ipsec during startup, so manually removing recorded routes and hanging up");
            resetIPSec();
        }
    }

    // There are three outcomes. Without a management socket, leftovers are stopped and the routes
    // found in the log are undone. With a socket but no established tunnel, OpenVPN is stopped.
    // With an established tunnel it is adopted and reported as connected. becomeOpenVpn runs in
    // the condition itself, ahead of GetOVPNConnState, which needs the type set.
    if (!connectManagementSocket(true)) {
        bool logFound = false;
        {
            // Held open without delete sharing so that the clean-up's
            // removal of the OpenVPN files leaves this run's evidence of the
            // routes in place.
            kyv::platform::FileHandle::Options options;
            options.denyDelete = true;
            std::error_code error;
            const auto log = kyv::platform::FileHandle::open(WinPath::toHost(kOvpnLog), options, error);
            logFound = log.valid();
            shutdownOpenVpn();
        }
        if (logFound) {
            m_bRecordRoutes = true;
            KYV_LOG(LOG_INFO, "Openvpn log file found on startup but unable to connect to management, reading routes from log");
            bool fatal = false;
            checkOvpnLogForErrors(fatal);
            KYV_LOG(LOG_INFO, "Undoing routes found from openvpn log file if any");
            // The log is read without this mutex; only the undoing of the routes needs it.
            std::lock_guard routes(m_routesMutex);
            undoRecordedRoutes();
        } else {
            KYV_LOG(LOG_INFO, "No openvpn log file found to read routes from, proceeding to startup phase");
        }
    } else if (becomeOpenVpn(); !GetOVPNConnState()) {
        // The status word reads only while the type is a tunnel's.
        m_connectionType = VpnType::None;
        shutdownOpenVpn();
    } else {
        KYV_LOG(LOG_INFO, "VPN: Openvpn is connected, so notifying gui");
        // The adopted OpenVPN is this connection's now: the idle re-send
        // reports its state and cleanup stops it.
        becomeOpenVpn();
        setOvpnState(VpnConnected);
        m_connectedCond.set(1);
    }
    m_bDoneParsingOvpnLog = true;

    checkIPSecAdapter(true);
    m_bInitialized = true;
    return 0;
}

void VTVPNConn::resetIPSec()
{
    // A second caller returns at once while a reset is running; it does not wait for that reset to
    // finish.
    if (m_bIpsecCleanupBusy.exchange(true))
        return;
    removeVPNCACert();
    m_ipsecState = VpnDisconnected;
    m_connectedCond.set(0);
    removeVPNConnection(false);
    m_bIpsecCleanupBusy = false;
}

void VTVPNConn::waitForQuit()
{
    // Returns immediately if the flag is already up, and wake-ups meant for other waiters only
    // make it test the flag again.
    std::unique_lock lock(m_quitWake.mutex());
    m_quitWake.wait(lock, [this] { return m_bQuitting.load(); });
}

void VTVPNConn::notify(int code, int value, const std::string& text)
{
    if (m_bQuitting) {
        KYV_LOG(LOG_DEBUG, "Quitting, so discarding notification with code " + std::to_string(code) + " state " + std::to_string(value));
        return;
    }
    {
        // This lock is released before the wake mutex is taken. The delivery thread takes the two
        // the other way round, as its wait condition looks into the queue, so nesting them here
        // could deadlock.
        std::lock_guard lock(m_notifyMutex);
        m_notifications.push_back(VpnNotification{code, value, text});
    }
    // The queue's thread rests until something is queued.
    {
        // The empty locked block is needed: it waits until the delivery thread is either asleep or
        // yet to test the queue. Without it the wake-up could fall between test and sleep and be
        // lost.
        std::lock_guard wake(m_quitWake.mutex());
    }
    m_quitWake.notifyAll();
}

void VTVPNConn::processNotifications()
{
    // The thread rests until a notification is queued, and hands them on
    // one a poll at most. With none queued for the length of the idle polls
    // it re-sends the state; queued notifications do not move that time.
    // The queue is served through the exit, until the clean-up raises the
    // quit flag.
    const auto quiet = m_notifyPoll * (kIdlePollsBeforeResend + 1);
    auto resendAt = ExitWake::deadlineAfter(quiet);
    auto nextDelivery = ExitWake::deadlineAfter(m_notifyPoll);
    const auto queued = [this] {
        std::lock_guard lock(m_notifyMutex);
        return !m_notifications.empty();
    };
    while (!m_bQuitting) {
        {
            std::unique_lock wait(m_quitWake.mutex());
            // The first wait ends when there is something to deliver or the re-send is due. The
            // second holds the delivery back until a poll has passed since the last one, and only
            // the quit flag cuts it short.
            m_quitWake.waitThroughExit(wait, resendAt, [&] { return m_bQuitting.load() || queued(); });
            m_quitWake.waitThroughExit(wait, nextDelivery, [this] { return m_bQuitting.load(); });
        }
        if (m_bQuitting)
            break;
        std::unique_lock lock(m_notifyMutex);
        if (m_notifications.empty()) {
            if (ExitWake::Clock::now() < resendAt)
                continue;
            // The queue is unlocked while the state is read, so notify is not held up by the state
            // lock. A notification queued in that moment stands ahead of the re-sent state and is
            // delivered first.
            lock.unlock();
            const VpnState state = getVpnState();
            lock.lock();
            m_notifications.push_back(VpnNotification{VpnNotify::kState, state, ""});
            resendAt = ExitWake::deadlineAfter(quiet);
        }
        nextDelivery = ExitWake::deadlineAfter(m_notifyPoll);
        VpnNotification next = std::move(m_notifications.front());
        m_notifications.pop_front();
        // The callback runs without the queue lock, so it may call notify itself.
        lock.unlock();
        if (m_callback)
            m_callback(next.code, static_cast<int64_t>(next.value), next.text);
    }
    KYV_LOG(LOG_INFO, "VTVPNConn::processNotifications done, clearing queue");
    std::lock_guard lock(m_notifyMutex);
    for (const auto& left : m_notifications)
        KYV_LOG(LOG_INFO, "discarded notification.code:" + std::to_string(left.code) + " notification.value:" + left.text);
    m_notifications.clear();
}

void VTVPNConn::startBrokenAdapterRemoval()
{
    // Owned and joined, never detached: a stop cannot race it.
    std::lock_guard lock(m_brokenAdapterMutex);
    // An earlier removal is joined first, because assigning to a std::thread that is still
    // joinable ends the process.
    if (m_brokenAdapterThread.joinable())
        m_brokenAdapterThread.join();
    try {
        m_brokenAdapterThread = std::thread([this] {
            removeTunAdapter(true);
            // The next start makes the adapter anew, under a new GUID. The
            // server's own clean-up joins the connection's threads, so this
            // thread only asks for the end.
            if (m_owner)
                m_owner->shutDownService();
        });
    } catch (const std::system_error&) {
        // Without a thread the same two steps run on the caller's thread, which then waits for the
        // removal.
        KYV_LOG(LOG_ERROR, "could not start the removal of the broken tun adapter, removing it now");
        removeTunAdapter(true);
        if (m_owner)
            m_owner->shutDownService();
    }
}

void VTVPNConn::joinBrokenAdapterRemoval()
{
    std::lock_guard lock(m_brokenAdapterMutex);
    if (m_brokenAdapterThread.joinable())
        m_brokenAdapterThread.join();
}

// Call it only after the quit flag is up, or it may wait without end. Threads that were never
// started or are already joined are skipped, so cleanup and the destructor can both call it.
void VTVPNConn::joinWorkers()
{
    for (std::thread* worker : {&m_hMgmtMonitorThread, &m_hLogMonitorThread, &m_hSigtermThread, &m_hIpsecStatsThread,
                                &m_hIpsecStateThread}) {
        if (worker->joinable())
            worker->join();
    }
    joinBrokenAdapterRemoval();
}

// Stops the connection by its type, then ends and joins the threads. It must not run on one of the
// threads it joins. The adapter is removed last, when the workers no longer run.
void VTVPNConn::cleanup()
{
    KYV_LOG(LOG_DEBUG, "cleanup: Finalize VPN connection manager");
    m_bConnCancel = true;
    // The connection stops before the quit flag ends the worker threads:
    // the OpenVPN stop needs its termination-signal sender still running.
    switch (m_connectionType.load()) {
    case VpnType::WireGuard:
        if (getVpnState() != VpnDisconnected) {
            KYV_LOG(LOG_DEBUG, "cleanup: Disconnecting wireguard connection");
            m_bConnCancel = true;
            stopWireGuard();
        }
        break;
    case VpnType::OpenVpn:
        if (getVpnState() != VpnDisconnected) {
            KYV_LOG(LOG_DEBUG, "cleanup: Disconnecting openvpn connection");
            m_bConnCancel = true;
            disconnectOpenVpn();
        }
        break;
    case VpnType::IPsec:
        // The IPsec state is read directly here, and the RAS mutex covers both the removal of the
        // connection and that of its CA certificate.
        if (m_ipsecState != VpnDisconnected) {
            m_bConnCancel = true;
            std::lock_guard ras(rasMutex());
            removeVPNConnection(true);
            removeVPNCACert();
        }
        break;
    default:
        KYV_LOG(LOG_DEBUG, "cleaunup: Unknown VPN TYPE");
        break;
    }
    {
        std::lock_guard lock(m_quitWake.mutex());
        m_bQuitting = true;
    }
    m_quitWake.notifyAll();

    joinWorkers();
    if (m_disconnectThread) {
        m_disconnectThread->join();
        m_disconnectThread.reset();
    }
    if (m_notifyThread) {
        m_notifyThread->join();
        m_notifyThread.reset();
    }
    removeTunAdapter(false);
}

void VTVPNConn::setOvpnState(VpnState state)
{
    {
        std::unique_lock lock(m_stateLock);
        m_ovpnState = state;
    }
    // VpnEnded is stored as it is but announced as VpnConnectionFailed. The notification is sent
    // after the state lock is released.
    notify(VpnNotify::kState, state == VpnEnded ? VpnConnectionFailed : state);
}

void VTVPNConn::setStatusWord(StatusWord word)
{
    {
        std::unique_lock lock(m_stateLock);
        m_statusWord = word;
    }
    // The value is read back through getStatusWord, so listeners get -1 when the connection type
    // has no status word. That method locks m_stateLock itself, so the lock above must be gone by
    // now.
    notify(VpnNotify::kStatusWord, getStatusWord());
}

// Cuts short the pause between two connection attempts. Outside a pause it changes nothing, so an
// early call leaves no mark for a later pause.
void VTVPNConn::endPacing()
{
    {
        std::lock_guard lock(m_quitWake.mutex());
        if (!m_bPacing)
            return;
        m_bPacingEnded = true;
    }
    KYV_LOG(LOG_INFO, "connectToVPN: the agent answers again, trying again now");
    m_quitWake.notifyAll();
}

VpnState VTVPNConn::getVpnState()
{
    // A pause between attempts counts as connecting, whatever the state of the tunnel itself says.
    if (m_bPacing)
        return VpnConnecting;
    // The type is read once, so the switch and the log line below speak of the same value even if
    // another thread changes it.
    const VpnType type = m_connectionType;
    switch (type) {
    case VpnType::None:
        return VpnDisconnected;
    case VpnType::WireGuard:
        return m_wireguardState;
    case VpnType::OpenVpn: {
        std::unique_lock lock(m_stateLock);
        return m_ovpnState;
    }
    case VpnType::IPsec:
        return m_ipsecState;
    }
    KYV_LOG(LOG_ERROR, "Shouldn't happen: somehow got unknown connection type: " + std::to_string(static_cast<int>(type)));
    return VpnDisconnected;
}

// Gives -1 when there is no connection or an IPsec one, since only WireGuard and OpenVPN have a
// status word.
int VTVPNConn::getStatusWord()
{
    const VpnType type = m_connectionType;
    if (type == VpnType::None || type == VpnType::IPsec)
        return -1;
    std::shared_lock lock(m_stateLock);
    return m_statusWord;
}

std::string VTVPNConn::getDnsSuffix()
{
    std::lock_guard lock(m_settingsMutex);
    return m_dnsSuffix;
}

bool VTVPNConn::hasOvpnCredentials()
{
    std::lock_guard lock(m_ovpnCredsMutex);
    return !m_ovpnUser.empty() && !m_ovpnPassword.empty();
}

// User and password on two lines with no line end after the password, or an empty text if either
// is missing. Both are read under one lock, so they belong to the same setOvpnCredentials call.
std::string VTVPNConn::getOvpnAuthText()
{
    std::lock_guard lock(m_ovpnCredsMutex);
    if (m_ovpnUser.empty() || m_ovpnPassword.empty())
        return "";
    return m_ovpnUser + "\n" + m_ovpnPassword;
}

bool VTVPNConn::clearFailureFlags()
{
    m_bCertInstallFailed = false;
    m_bNeedsReboot = false;
    // Reads and clears in one step, so a failure is reported to one caller only. The other two
    // flags are cleared without being reported.
    return m_bWintunFailed.exchange(false);
}

void VTVPNConn::SetUseLocalDNS(bool useLocalDns)
{
    if (m_bUseLocalDns.exchange(useLocalDns) != useLocalDns)
        KYV_LOG(LOG_INFO, std::string("SetUseLocalDNS: Setting use local dns to ") + (useLocalDns ? "1" : "0"));
}

void VTVPNConn::setConnectionCerts(const std::string& ca, const std::string& cert, const std::string& key)
{
    // The three parts change together under the exclusive lock, so connectionCerts never returns a
    // key that belongs to another certificate.
    std::unique_lock lock(m_certsLock);
    m_ipsecCa = ca;
    m_ipsecCert = cert;
    m_ipsecKey = key;
}

void VTVPNConn::setWireguardDnsServers(const std::vector<std::string>& servers)
{
    std::lock_guard lock(m_wireguardDnsMutex);
    m_wireguardDnsServers = servers;
}

void VTVPNConn::setWireguardPorts(const std::vector<std::string>& ports)
{
    std::lock_guard lock(m_wireguardPortsMutex);
    m_wireguardPorts = ports;
}

void VTVPNConn::setWireguardRoutes(const std::vector<RouteEntry>& routes)
{
    // The same mutex guards the undoing of recorded routes, so this call can wait for that to
    // finish.
    std::lock_guard lock(m_routesMutex);
    m_tunnelRoutes = routes;
}

void VTVPNConn::setWireguardConfig(const WireguardConfig& config)
{
    std::lock_guard lock(m_wireguardConfigMutex);
    m_wireguardConfig = config;
}

void VTVPNConn::setAgentWireguardConfig(const std::string& config)
{
    std::lock_guard lock(m_settingsMutex);
    m_agentWireguardConfig = config;
}

VTVPNConn::ConnectionCerts VTVPNConn::connectionCerts()
{
    // Readers share the lock and take copies, so a long connection attempt can use them while new
    // ones are being set.
    std::shared_lock lock(m_certsLock);
    return {m_ipsecCa, m_ipsecCert, m_ipsecKey};
}

std::pair<std::string, std::string> VTVPNConn::ovpnCredentials()
{
    std::lock_guard lock(m_ovpnCredsMutex);
    return {m_ovpnUser, m_ovpnPassword};
}

std::vector<RouteEntry> VTVPNConn::wireguardRoutes()
{
    std::lock_guard lock(m_routesMutex);
    return m_tunnelRoutes;
}

std::vector<std::string> VTVPNConn::wireguardPorts()
{
    std::lock_guard lock(m_wireguardPortsMutex);
    return m_wireguardPorts;
}

std::vector<std::string> VTVPNConn::wireguardDnsServers()
{
    std::lock_guard lock(m_wireguardDnsMutex);
    return m_wireguardDnsServers;
}

WireguardConfig VTVPNConn::wireguardConfig()
{
    std::lock_guard lock(m_wireguardConfigMutex);
    return m_wireguardConfig;
}

std::string VTVPNConn::agentWireguardConfig()
{
    std::lock_guard lock(m_settingsMutex);
    return m_agentWireguardConfig;
}

void VTVPNConn::setDnsIP(const std::string& ip)
{
    std::lock_guard lock(m_settingsMutex);
    m_dnsIp = ip;
}

void VTVPNConn::setDnsBackupIP(const std::string& ip)
{
    std::lock_guard lock(m_settingsMutex);
    m_dnsBackupIp = ip;
}

void VTVPNConn::setDnsSuffix(const std::string& suffix)
{
    {
        std::lock_guard lock(m_settingsMutex);
        // An unchanged suffix ends the call, which spares the device a needless update.
        if (suffix == m_dnsSuffix)
            return;
        m_dnsSuffix = suffix;
    }
    // The settings lock is released by now, so readers of the settings need not wait for the
    // device. Without a connection the suffix is only stored.
    if (getVpnState() == VpnConnected)
        updateDeviceDnsSuffix(suffix);
}

void VTVPNConn::setHttpHealthCheckHosts(const std::vector<std::string>& urls)
{
    size_t kept = 0;
    {
        std::lock_guard lock(m_healthHostsMutex);
        // Each call replaces the whole list, so an empty input clears it.
        m_localHealthHosts.clear();
        for (const auto& url : urls) {
            if (url.size() <= 1)
                continue;
            const size_t slashes = url.find("//");
            if (slashes == std::string::npos)
                continue;
            const size_t start = slashes + 2;
            const size_t end = url.find('/', start);
            m_localHealthHosts.push_back(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
        kept = m_localHealthHosts.size();
    }
    KYV_LOG(LOG_DEBUG, "setHttpHealthCheckHosts: in hosts count: " + std::to_string(urls.size()) + " local hosts count: " + std::to_string(kept));
}

void VTVPNConn::setIsWindowsServer(bool isServer)
{
    KYV_LOG(LOG_INFO, std::string("Setting isWindowsServer to ") + (isServer ? "true" : "false"));
    m_bIsWindowsServer = isServer;
}

// The two locks are taken one after the other, never together. Suffix and addresses come from the
// same moment, while the host list may be slightly newer.
VTVPNConn::DnsPolicy VTVPNConn::dnsPolicy()
{
    DnsPolicy policy;
    {
        std::lock_guard lock(m_settingsMutex);
        policy.suffix = m_dnsSuffix;
        policy.address = m_dnsIp;
        policy.backupAddress = m_dnsBackupIp;
    }
    std::lock_guard lock(m_healthHostsMutex);
    policy.healthCheckHosts = m_localHealthHosts;
    return policy;
}

void VTVPNConn::setVpnModes(int modes)
{
    m_vpnModes = modes;
}

void VTVPNConn::setNoWinVpnCleanup(bool noCleanup)
{
    if (m_bNoWinVpnCleanup.exchange(noCleanup) != noCleanup)
        KYV_LOG(LOG_INFO, std::string("Setting noWinVpnCleanup flag to ") + (noCleanup ? "1" : "0"));
}

void VTVPNConn::setUDID(const std::string& udid)
{
    std::lock_guard lock(m_settingsMutex);
    m_udid = udid;
}

void VTVPNConn::setOvpnCredentials(const std::string& user, const std::string& password)
{
    std::lock_guard lock(m_ovpnCredsMutex);
    m_ovpnUser = user;
    m_ovpnPassword = password;
}

// Turns a setting from 0 to 3 into the stored code: 0 gives 0xFFFF, 1 gives 1, 2 gives 2 and 3
// gives 4. Empty, unreadable or out-of-range text lifts the restriction.
void VTVPNConn::setVpnRestrict(const std::string& restriction)
{
    if (restriction.empty()) {
        m_vpnRestrict = 0xFFFF;
        return;
    }
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(restriction.c_str(), &end, 10);
    // No leading number leaves end at the start of the text. Characters after the digits are
    // ignored, so "2x" counts as 2.
    if (end == restriction.c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        KYV_LOG(LOG_DEBUG, "setVpnRestrict: Bad value. Setting to none");
        m_vpnRestrict = 0xFFFF;
        return;
    }
    static const struct {
        int code;
        const char* line;
    } kCodes[] = {
        {0xFFFF, "setVpnRestrict: Setting vpn mode to restrict none"},
        {1, "setVpnRestrict: Setting vpn mode to wireguard only"},
        {2, "setVpnRestrict: Setting vpn mode to ovpn only"},
        {4, "setVpnRestrict: Setting vpn mode to ipsec only"},
    };
    // The number is used as an index into the four table rows, so this check has to come first.
    if (number < 0 || number > 3) {
        KYV_LOG(LOG_INFO, "setVpnRestrict: Bad setting. Setting vpn mode to restrict none");
        m_vpnRestrict = 0xFFFF;
        return;
    }
    const auto& chosen = kCodes[number];
    if (m_vpnRestrict.exchange(chosen.code) != chosen.code)
        KYV_LOG(LOG_INFO, chosen.line);
}

void VTVPNConn::setDevMode(bool devMode)
{
    m_bDevMode = devMode;
}

/*
 * Brings the server up from its stored settings. initialize feeds those settings to the curl and
 * VPN objects, which must exist by then, opens the command socket, sets up the heartbeat and hands
 * out the agent's certificate; the phase machine starts as the very last step. A socket or VPN
 * connection that cannot be set up ends it with -1, while trouble in the side jobs is logged or
 * ignored. The health check settings and the uptime check are separate calls that initialize does
 * not make.
 */
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/Base64.h"
#include "core/server/KYVDatabase.h"
#include "core/server/VTSocket.h"
#include "core/sync/JobTiming.h"
#include "core/sync/heartbeat.h"
#include "core/protection/ServerEdition.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/protection/LegacyFilterCleanup.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/KYVConstants.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/SharedSecret.h"
#include "corelib/VTCurl.h"
#include "corelib/VTFile.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "corelib/VTUtil.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"

#include <openssl/crypto.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

// Takes the number at the front of the text: "5s" gives 5. Text without one, such as "" or "abc",
// gives 0, and so does a number too large for a long.
int32_t leadingNumber(const std::string& text)
{
    try {
        return static_cast<int32_t>(std::stol(text));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

int VTServer::initialize()
{
    // The socket library needs no start-up here; the command socket opens
    // its own listener below.
    killPingProcesses();
    // Done first, because getUDID is what the heartbeat and the unwrapping of the shared secret
    // ask further down. An empty setting leaves the current value alone.
    if (std::string udid = VTSettings::getSetting("UDID"); !udid.empty())
        setUDID(udid);
    updateDevSettings();
    m_serial = m_curl->getSerial();
    KYV_LOG(LOG_DEBUG, "Serial number is " + m_serial);
    KYV_LOG(LOG_DEBUG, "User-Agent is " + VTCurl::buildUserAgent());
    removeOldUpdateVersion();

    // Detached, so the start does not wait for it. The lambda captures nothing and so does not
    // depend on the server's lifetime.
    if (VTSettings::getSetting("legacyFiltersRemoved") != "1")
        std::thread([] { LegacyFilterCleanup::removeLegacyFiltersThread(); }).detach();
    if (VTSettings::getSetting("legacyLZTFiltersRemoved") != "1") {
        KYV_LOG(LOG_DEBUG, "looking for stale lzt rules from previous installs");
        // The mark is saved only on true. After a false result the next start searches again.
        if (KYVPacketFilter::removeZeroTrustFirewallRules()) {
            KYV_LOG(LOG_DEBUG, "no stale filters found, not checking again");
            VTSettings::saveSetting("legacyLZTFiltersRemoved", "1");
        }
    }
    removeLZTRoutes();

    KYV_LOG(LOG_INFO, "Initializing socket");
    try {
        auto socket = std::make_shared<VTSocket>(
            [this](const char* block, const CommandSender& sender) { processSocketCommand(block, sender); });
        // The socket is built before the lock is taken, which then covers just the hand-over of
        // the pointer. Its callback holds a bare this, so the socket has to be closed before the
        // server goes; finalizeSocket does that.
        std::lock_guard lock(m_socketMutex);
        m_socket = std::move(socket);
    } catch (const std::exception&) {
        KYV_LOG(LOG_ERROR, "Main: Could not initialize command manager.");
        return -1;
    }

    KYV_LOG(LOG_INFO, "Done initializing socket, initializing vpn manager");
    if (m_vpnConn->init(this, [this](int code, int64_t value, const std::string& text) {
            onVpnNotification(code, value, text);
        }) != 0)
        return -1;
    setVpnRestriction();
    m_vpnConn->setIsWindowsServer(isWindowsServer());

    // A search that fails counts as no tunnel program running: the staged
    // binaries are installed all the same.
    bool vpnRunning = false;
    try {
        vpnRunning = VTProcess::isProcessRunning("kyvvpn.exe");
    } catch (const std::exception&) {
        KYV_LOG(LOG_INFO, "fatal error trying to find openvpn process");
    }
    // Windows does not let the file of a running program be overwritten, so with the tunnel
    // program running both installs are left for a later start.
    if (!vpnRunning) {
        installNewOpenvpn();
        installNewWireguard();
    }
    KYV_LOG(LOG_INFO, "Done initializing vpn manager, checking registry settings");
    setDnsRole();

    KYV_LOG(LOG_DEBUG, "initialize: heartbeat to quellix");
    // A connect that failed while the agent was away waits out its pause;
    // the agent back (a restart of its service) ends that pause.
    mKyvAgentV2Heartbeat = velto::core::makeHeartbeater(
        "", [this] { return getUDID(); }, [](const std::string& name) { return VTSettings::getSetting(name); },
        [](const std::string& name, const std::string& value) { VTSettings::saveSetting(name, value); },
        velto::core::kHeartbeatInterval, [this] {
            // The same mutex under which finalizeVPN frees the connection, so it cannot go away
            // between the test and the call.
            std::lock_guard lock(m_threadsMutex);
            if (m_vpnConn)
                m_vpnConn->endPacing(); });
    KYV_LOG(LOG_DEBUG, "initialize: settings for quellix");
    // Has to follow the making of the heartbeater. initKyvAgentV2 hands over the certificate just
    // if one exists, and once it has succeeded it does not run again.
    initKyvAgentV2(getUDID());

    KYVServiceManager::lockServices(true);
    // Set before the jobs hear of changed preconditions and before the phase machine starts, so
    // that both find it true.
    m_initialized = true;
    JobTiming::preconditionsChanged();
    m_phaseMachine.start();
    return 0;
}

// The two old switches win over vpnRestrict, and ovpnOnly wins over ipsecOnly: with both at "1"
// the result is "2". With neither, the stored vpnRestrict is passed on as it is, even when empty.
void VTServer::setVpnRestriction()
{
    const bool ovpnOnly = VTSettings::getSetting("ovpnOnly") == "1";
    const bool ipsecOnly = VTSettings::getSetting("ipsecOnly") == "1";
    if (ovpnOnly) {
        KYV_LOG(LOG_WARN, "initialize: Old ovpnOnly registry setting present. Setting vpnRestrict to match");
        m_vpnConn->setVpnRestrict("2");
    } else if (ipsecOnly) {
        KYV_LOG(LOG_WARN, "initialize: Old ipsecOnly registry setting present. Setting vpnRestrict to match");
        m_vpnConn->setVpnRestrict("3");
    } else {
        std::string restrict = VTSettings::getSetting("vpnRestrict");
        KYV_LOG(LOG_DEBUG, "initialize: Setting vpnRestrict to: " + restrict);
        m_vpnConn->setVpnRestrict(restrict);
    }
}

// A stored "1" makes this machine a DNS server without a look at the service. An empty value or
// "2" leaves it to detection: with the DNS service running the role is taken, otherwise not.
// Detection stores "2" either way, so the next start looks again. Another value, such as "0",
// means neither role nor detection.
void VTServer::setDnsRole()
{
    const std::string dnsServer = VTSettings::getSetting("dnsserver");
    bool localDns = VTSettings::getSetting("UseLocalDNS") == "1";
    bool isDnsServer = dnsServer == "1";
    if (dnsServer.empty() || dnsServer == "2") {
        if (isDnsServiceRunning()) {
            isDnsServer = true;
            VTSettings::saveSetting("dnsserver", "2");
            VTSettings::saveSetting("UseLocalDNS", "1");
        } else {
            VTSettings::saveSetting("dnsserver", "2");
        }
    }
    // The role implies local DNS, whatever UseLocalDNS said.
    if (isDnsServer) {
        m_isDnsServer = true;
        m_curl->setDnsServer(true);
        localDns = true;
    }
    if (localDns) {
        m_useLocalDns = true;
        m_vpnConn->SetUseLocalDNS(true);
    }
}

// Runs to the end once. A missing or unreadable secret records heartbeatSucceeded as "0" and
// leaves m_kyvAgentV2Initialized false, so a later call can try again.
void VTServer::initKyvAgentV2(const std::string& udid)
{
    if (m_kyvAgentV2Initialized)
        return;
    std::string wrapped = VTSettings::getSetting("sharedSecret");
    if (wrapped.empty()) {
        // The agent may be writing it at this moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wrapped = VTSettings::getSetting("sharedSecret");
    }
    if (wrapped.empty()) {
        KYV_LOG(LOG_ERROR, "initKyvAgentV2: Failed to open shared secret file");
        VTSettings::saveSetting("heartbeatSucceeded", "0");
        return;
    }
    std::string ca = SharedSecret::unwrap(udid, wrapped);
    if (ca.empty()) {
        KYV_LOG(LOG_ERROR, "initKyvAgentV2: Failed to unwrap secret file");
        VTSettings::saveSetting("heartbeatSucceeded", "0");
        return;
    }
    m_curl->setKyvAgentV2CA(ca);
    if (mKyvAgentV2Heartbeat) {
        KYV_LOG(LOG_DEBUG, "initKyvAgentV2: setting cert for quellix heartbeat");
        mKyvAgentV2Heartbeat->setAgentCertificate(ca);
    }
    // Comes after the last use of the text. OPENSSL_cleanse does the wiping because a compiler may
    // drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(ca.data(), ca.size());
    m_kyvAgentV2Initialized = true;
}

// Needs m_settingsDb to be open. A number setting that holds no number becomes 0, not the value
// given as second argument here.
void VTServer::loadHealthCheckSettings()
{
    // A "1" anywhere in the text switches the option on, so "10" counts as on and "0" as off.
    auto contains1 = [](const std::string& text) { return text.find('1') != std::string::npos; };
    m_httpHealthCheck = leadingNumber(m_settingsDb->getSetting("httpHealthCheck", "1"));
    m_httpHealthCheckTimeOutSeconds = leadingNumber(m_settingsDb->getSetting("httpHealthCheckTimeOutSeconds", "5"));
    m_httpHealthCheckFailCount = leadingNumber(m_settingsDb->getSetting("httpHealthCheckFailCount", "1"));
    m_fileScan = contains1(m_settingsDb->getSetting("fileScan", "0"));
    m_eventLog = contains1(m_settingsDb->getSetting("eventLog", "0"));
    {
        // subscriptionResponse reads this text under the same mutex from other threads.
        std::lock_guard lock(m_documentsMutex);
        m_subscriptionResponse = m_settingsDb->getSetting("subscription", "");
    }
}

void VTServer::checkUptime()
{
    // Milliseconds: 300000 / 1000 / 60 = 5 minutes. A short uptime means the machine itself has
    // just started, which is what ends a pause until restart. A service restarted later in the day
    // finds a longer uptime and keeps both settings.
    if (kyv::platform::SystemInfo::tickCount64() >= 300000)
        return;
    KYV_LOG(LOG_INFO, "Uptime less than 5 minutes, clearing caughtException and pauseUntil if set");
    VTSettings::deleteSetting("caughtException");
    VTSettings::deleteSetting("pauseUntilRestart");
}

void VTServer::removeOldUpdateVersion()
{
    using kyv::platform::Registry;
    // Whether they existed does not matter.
    Registry::deleteKey("HKLM\\SOFTWARE\\WOW6432Node\\velto\\Velto Sentrel\\updateVersion", Registry::View::Native64);
    Registry::deleteKey("HKLM\\SOFTWARE\\velto\\Velto Sentrel\\updateVersion", Registry::View::Native64);
    std::string temp = kyv::platform::SystemInfo::tempFolder();
    if (temp.empty())
        return;
    if (temp.back() != '\\')
        temp += '\\';
    for (const std::string& name : VTFile::listFiles(temp)) {
        // The name may hold either mark at any place; files with neither are left alone.
        if (name.find("VeltoSentrel_v") == std::string::npos && name.find("KYVConnect_v") == std::string::npos)
            continue;
        std::error_code ec;
        // With an error code remove does not throw, so a file still in use is passed over and the
        // rest are still tried.
        std::filesystem::remove(kyv::platform::WinPath::toHost(temp + "\\" + name), ec);
    }
}

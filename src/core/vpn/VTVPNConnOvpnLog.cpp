// OpenVPN's own log followed: the route commands it ran are recorded so that
// they can be undone after a kill, the lines that mean the connection cannot
// work stop it, and what can be repaired on the way is repaired.
#include "core/vpn/VTVPNConn.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/vpn/RouteCommand.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <charconv>
#include <string_view>
#include <thread>
#include <vector>

using kyv::platform::FileHandle;
using kyv::platform::WinPath;

namespace {

constexpr std::chrono::milliseconds kLogPoll{100};
constexpr const char* kMediaSenseCommand = "netsh interface ipv4 set global dhcpmediasense=enabled";
constexpr int64_t kMediaSenseReadLimitNs = 15000 * VTProcess::kNanosPerSecond;
constexpr int64_t kMediaSenseWaitLimitNs = 30 * VTProcess::kNanosPerSecond;

// The Windows socket errors of a UDP failure that the tunnel cannot survive.
constexpr const char* kFatalUdpCodes[] = {"(code=10051)", "(code=10052)", "(code=10053)", "(code=10054)",
                                          "(code=10057)", "(code=10058)", "(code=10060)", "(code=10065)"};
// Lines of route changes made through the IP helper: a scan holding one is
// not copied into the core's log.
constexpr const char* kQuietMarks[] = {"ROUTE: CreateIpForwardEntry succeeded", "Route addition via IPAPI succeeded",
                                       "Route deletion via IPAPI succeeded"};

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <size_t N>
bool containsAny(std::string_view text, const char* const (&parts)[N])
{
    for (const char* part : parts) {
        if (contains(text, part))
            return true;
    }
    return false;
}

std::string withoutLineFeeds(std::string text)
{
    std::erase(text, '\n');
    return text;
}

} // namespace

void VTVPNConn::pauseUnlessQuitting(std::chrono::milliseconds length)
{
    // The clean-up raises the quit flag during the exit: the pause ends then.
    std::unique_lock lock(m_quitWake.mutex());
    m_quitWake.waitThroughExit(lock, ExitWake::deadlineAfter(length), [this] { return m_bQuitting.load(); });
}

void VTVPNConn::becomeOpenVpn()
{
    {
        std::lock_guard lock(m_quitWake.mutex());
        m_connectionType = VpnType::OpenVpn;
    }
    m_quitWake.notifyAll();
}

void VTVPNConn::logMonitorThread()
{
    KYV_LOG(LOG_DEBUG, "VPN: Started openvpn log monitoring thread.");
    // There is a log to scan only while an OpenVPN connection is being made
    // or is up.
    const auto scanning = [this] {
        return m_connectionType == VpnType::OpenVpn && getVpnState() != VpnDisconnected;
    };
    while (!m_bQuitting) {
        if (!scanning()) {
            // Rest until one may be written: becoming an OpenVPN connection
            // wakes this wait, and so does every change of the state, since
            // each queues a notification.
            std::unique_lock lock(m_quitWake.mutex());
            m_quitWake.waitThroughExit(lock, ExitWake::Clock::time_point::max(),
                                       [&] { return m_bQuitting.load() || scanning(); });
            continue;
        }
        bool fatal = false;
        if (!scanning() || !checkOvpnLogForErrors(fatal)) {
            pauseUnlessQuitting(kLogPoll);
            continue;
        }
        KYV_LOG(LOG_WARN, "Openvpn log had an error, so stopping and notifying connection failed");
        if (fatal)
            KYV_LOG(LOG_WARN, "error was fatal, the command socket will no longer work.  Will kill process directly.");
        stopAfterOvpnLogError(fatal);
    }
    KYV_LOG(LOG_INFO, "VPN: Stopped VPN Log Monitoring thread.");
}

void VTVPNConn::stopAfterOvpnLogError(bool fatal)
{
    if (!m_bOvpnCleanupBusy) {
        std::lock_guard routes(m_routesMutex);
        if (!m_bOvpnCleanupBusy) {
            if (fatal) {
                std::lock_guard process(m_ovpnProcessMutex);
                stopOpenVpnProcess();
            }
            m_bOvpnCleanupBusy = true;
            cleanupAfterOpenVpnStop();
            m_bOvpnCleanupBusy = false;
        }
    }
    // The files go before the stop is announced: the announcement may start
    // the next connect, whose profile, log and management password a
    // deletion after it would take.
    deleteOpenVpnFiles();
    if (getVpnState() == VpnConnected)
        notify(VpnNotify::kState, VpnConnectionFailed);
    {
        std::unique_lock state(m_stateLock);
        m_ovpnState = VpnDisconnected;
    }
    notify(VpnNotify::kState, VpnDisconnected);
    m_connectedCond.set(0);
}

// The new bytes are read up to the end measured at the start; the saved
// offset is just past the last complete line consumed, counting a line that
// ended the reading. So a line is never scanned twice, a half-written line
// waits for the next scan, and the lines after an error line are scanned
// next time.
bool VTVPNConn::checkOvpnLogForErrors(bool& fatal)
{
    fatal = false;
    KYV_LOG(LOG_TRACE, "VPN: Checking OpenVPN log messages");
    std::error_code openError;
    FileHandle::Options options;
    options.access = FileHandle::Access::Read;
    // Reading and writing shared, so that OpenVPN keeps writing.
    options.denyDelete = true;
    FileHandle log = FileHandle::open(WinPath::toHost(kOvpnLog), options, openError);
    if (!log.valid())
        return false;
    const auto size = log.size();
    if (!size)
        return false;
    const auto end = static_cast<int64_t>(*size);
    int64_t start = 0;
    {
        std::lock_guard lock(m_ovpnLogMutex);
        if (m_ovpnLogPos >= end)
            return false;
        start = m_ovpnLogPos;
    }
    std::string bytes(static_cast<size_t>(end - start), '\0');
    if (!log.readAt(bytes.data(), bytes.size(), start))
        return false;

    bool error = false;
    std::string collected;
    size_t consumed = 0;
    size_t lineStart = 0;
    for (size_t feed = bytes.find('\n'); feed != std::string::npos; feed = bytes.find('\n', lineStart)) {
        if (m_bQuitting)
            return false;
        const std::string line = bytes.substr(lineStart, feed - lineStart);
        lineStart = feed + 1;
        consumed = lineStart;
        if (line.empty())
            continue;
        collected += "OpenVPN: " + line + "\n";
        const LogRuleEnd ended = applyOvpnLogRules(line, collected, error, fatal);
        if (ended == LogRuleEnd::WithTrue) {
            error = true;
            break;
        }
        if (ended == LogRuleEnd::WithError)
            break;
    }
    {
        // A launch that reset the offset meanwhile, or a scan beside this
        // one that saved first, keeps its own.
        std::lock_guard lock(m_ovpnLogMutex);
        if (m_ovpnLogPos == start)
            m_ovpnLogPos = start + static_cast<int64_t>(consumed);
    }
    if (!collected.empty() && collected != "\n" && !containsAny(collected, kQuietMarks))
        KYV_LOG(LOG_INFO, withoutLineFeeds(collected));
    return error;
}

VTVPNConn::LogRuleEnd VTVPNConn::applyOvpnLogRules(const std::string& line, const std::string& collected, bool& error,
                                                   bool& fatal)
{
    if (contains(collected, "Warning: route gateway is not reachable on any active network adapters")) {
        KYV_LOG(LOG_INFO, "log contents indicate an orphaned openvpn process, it will be killed");
        KYV_LOG(LOG_INFO, withoutLineFeeds(collected));
        fatal = true;
        return LogRuleEnd::WithTrue;
    }
    if (m_bRecordRoutes && contains(line, "failed to parse/resolve route for host/network")) {
        KYV_LOG(LOG_ERROR, "failed to add a route, connection will succeed but host will be offline.  Aborting!");
        fatal = true;
        return LogRuleEnd::WithTrue;
    }
    if (m_bRecordRoutes && contains(line, "CONNECTED")) {
        KYV_LOG(LOG_INFO, "Found CONNECTED in openvpn log, stopping recording routes");
        m_bRecordRoutes = false;
    }
    if (m_bRecordRoutes && contains(line, "TEST ROUTES"))
        readRouteCount(line);
    if (!m_bOvpnAdapterErrorSeen && contains(line, "GetAdaptersInfo #2")) {
        KYV_LOG(LOG_ERROR, "VPN: Openvpn failed to get adapter data, restarting");
        m_bOvpnAdapterErrorSeen = true;
        return LogRuleEnd::WithTrue;
    }
    if (contains(line, "code=49")) {
        KYV_LOG(LOG_WARN, "Found code=49 macos error, toggling adapters and flushing routes to workaround");
        m_bOvpnAdapterErrorSeen = true;
        VTNetworking::checkConnectedAdapters();
        return LogRuleEnd::WithTrue;
    }
    if (contains(line, "Initialization Sequence Completed With Errors")) {
        KYV_LOG(LOG_ERROR, "VPN: Openvpn failed to set an ip address, showing ip screen and trying again later");
        notify(VpnNotify::kIpFailure, 0);
        enableDhcpMediaSense();
        pauseUnlessQuitting(m_ovpnRepairTimings.ipFailurePause);
        return LogRuleEnd::WithTrue;
    }
    if (contains(line, "MANAGEMENT: Socket bind failed")) {
        KYV_LOG(LOG_WARN, "VPN: Openvpn failed to listen on management socket, will try next port");
        const uint16_t port = static_cast<uint16_t>(m_mgmtPort.fetch_add(1) + 1);
        KYV_LOG(LOG_WARN, "VPN: Management port is now " + std::to_string(port));
        return LogRuleEnd::WithTrue;
    }
    if (contains(line, "UDP: Unknown error")) {
        if (containsAny(line, kFatalUdpCodes)) {
            KYV_LOG(LOG_WARN, "UDP error in openvpn log, a network communication error occurred");
            fatal = true;
            return LogRuleEnd::WithTrue;
        }
        KYV_LOG(LOG_WARN, "UDP unknown error in openvpn log, probably ok though");
    }
    if (contains(line, "Exiting due to fatal error")) {
        KYV_LOG(LOG_WARN, "Fatal error in openvpn log file");
        ++m_ovpnFatalErrorCount;
        fatal = true;
        return LogRuleEnd::WithTrue;
    }
    if (m_bRecordRoutes && !m_bOvpnStopping && contains(line, "system32\\route.exe") && !contains(line, "DELETE"))
        recordRouteCommand(line);
    if (contains(line, "TUN/TAP I/O operation aborted, restarting") || contains(line, "CreateFile failed on TAP device:")) {
        KYV_LOG(LOG_ERROR, "Tap io error or CreateFile error detected, toggling tap adapter");
        toggleTapAdapter();
        error = true;
    }
    if (contains(line, "There are no TAP-Windows adapters")) {
        if (!findTapAdapterName().empty()) {
            KYV_LOG(LOG_DEBUG, "Tap adapter error in openvpn log, but we have an adapter, so ignoring");
            return LogRuleEnd::WithError;
        }
        if (ensureWintunAdapter())
            error = true;
    }
    return LogRuleEnd::Continue;
}

void VTVPNConn::readRouteCount(const std::string& line)
{
    const size_t slash = line.find('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const size_t blank = line.rfind(' ', slash - 1);
    if (blank == std::string::npos)
        return;
    const std::string count = line.substr(blank, slash - blank);
    KYV_LOG(LOG_INFO, "Got routes count of " + count);
    const size_t digits = count.find_first_not_of(" \t");
    if (digits == std::string::npos)
        return;
    uint64_t value = 0;
    const char* first = count.data() + digits;
    const auto [next, problem] = std::from_chars(first, count.data() + count.size(), value);
    if (problem == std::errc() && next != first)
        m_expectedRouteCount = value;
}

// Only a route.exe ADD of valid addresses is recorded, and as rebuilt from
// its fields: the undo runs it after a kill, and the log echoes what the
// gateway pushed.
void VTVPNConn::recordRouteCommand(const std::string& line)
{
    const size_t drive = line.find("C:");
    if (drive == std::string::npos) {
        KYV_LOG(LOG_WARN, "Couldn't find C: to find beginning of route command from line: " + line);
        return;
    }
    const std::string command = line.substr(drive);
    const auto parsed = RouteCommand::parse(command);
    if (!parsed || !parsed->add) {
        KYV_LOG(LOG_WARN, "VPN: route command in openvpn log is not a route.exe ADD of addresses, not recorded: " + command);
        return;
    }
    const std::string rebuilt = parsed->text();
    std::lock_guard lock(m_routesMutex);
    if (m_recordedRoutes.size() < m_expectedRouteCount) {
        KYV_LOG(LOG_INFO, "Adding route change line: " + rebuilt);
        m_recordedRoutes.push_back(rebuilt);
    } else {
        KYV_LOG(LOG_INFO, "Stopping recording routes since we got to " + std::to_string(m_expectedRouteCount.load()));
        m_bRecordRoutes = false;
    }
}

void VTVPNConn::enableDhcpMediaSense()
{
    KYV_LOG(LOG_DEBUG, std::string("checkOvpnLogForErrors: Running command: ") + kMediaSenseCommand);
    std::string output;
    std::string errors;
    VTProcess::runProcess(kMediaSenseCommand, &output, &errors, u"", kMediaSenseReadLimitNs, kMediaSenseWaitLimitNs);
    if (!output.empty())
        KYV_LOG(LOG_DEBUG, "Output of netsh command to enable dhcp media sense: " + output);
    if (!errors.empty())
        KYV_LOG(LOG_ERROR, "Errors from netsh command to enable dhcp media sense: " + errors);
}

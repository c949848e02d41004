// The core's client of OpenVPN's management interface: the connection and
// its log-in, commands and their replies, the parser of what OpenVPN
// reports, the monitor thread, and the wait for a new connection.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTString.h"
#include "corelib/VTUtil.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/sockets/LoopbackSocket.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

using kyv::platform::LoopbackPeer;
using kyv::platform::LoopbackSocket;
using kyv::platform::WinPath;

namespace {

// A name's position here is cast straight to StatusWord and compared with constants such as
// StatusAddingRoutes, so the order must match that enum. GET_CONFIG sits at 3, ADD_ROUTES at 5,
// CONNECTED at 6 and END at 10. A name inserted in the middle would shift every state after it.
constexpr std::array<const char*, 12> kStateNames = {"TCP_CONNECT", "WAIT", "AUTH", "GET_CONFIG",
                                                     "ASSIGN_IP", "ADD_ROUTES", "CONNECTED", "RECONNECTING",
                                                     "EXITING", "DISCONNECTED", "END", "UNKNOWN"};
constexpr const char* kDhcpMediaSense = "netsh interface ipv4 set global dhcpmediasense=enabled";
constexpr const char* kPasswordRequest = "ENTER PASSWORD:";
// A line longer than this without its end is handled as it stands.
constexpr size_t kLongestLine = 64 * 1024;

// Taken from the steady clock, so a change of the system time can't stretch or shorten the silence
// measured against m_lastCountTime. The value means something only as a difference between two
// calls.
int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Longer than the prefix and beginning with it.
bool matches(const std::string& line, const char* prefix)
{
    const size_t length = std::char_traits<char>::length(prefix);
    return line.size() > length && line.compare(0, length, prefix) == 0;
}

// Above 0 once the socket has bytes, its end or an error to read; 0 when
// the time passed first.
int pollForReading(int socket, int timeoutMs, std::error_code& error)
{
    std::vector<LoopbackSocket::PollEntry> entries(1);
    entries[0].socket = socket;
    entries[0].wantRead = true;
    // Below 0 means the poll itself failed and `error` holds the cause; readManagement turns that
    // into a Winsock number for its caller.
    return LoopbackSocket::poll(entries, timeoutMs, error);
}

// Lines are split at '\n' alone, so the '\r' of OpenVPN's line ends stays on them. It has to go
// before a line can be compared with a whole word such as END, and it would break up the log.
std::string withoutLineEnds(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

// For the log only: the copy is cut to fit 64 bytes, while the caller sends the full command.
std::string commandForLog(const std::string& command)
{
    char kept[64];
    VTString::copyLine(command.c_str(), kept, sizeof kept);
    return kept;
}

// Puts back the '\n' that readManagement took off each line, so that the text can be split again
// by parseManagementOutput or returned to the partial-line buffer.
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Reads errno, so it must be called right after the socket call that failed, before another call
// can overwrite it. The result is the Winsock number, which keeps the log in one numbering.
int lastError()
{
    return LoopbackSocket::winsockError(std::error_code(errno, std::generic_category()));
}

} // namespace

// Decides whether the stored password may be sent to the process that listens at the other end of
// `socket`. It takes the listener's owner from the system and wants both the expected image name
// and, when a process id is on record, that very process. An owner that can't be found counts as a
// no. A check set in m_mgmtPeerCheck replaces all of this.
bool VTVPNConn::managementPeerIsOurs(int socket)
{
    if (m_mgmtPeerCheck)
        return m_mgmtPeerCheck(socket);
    const auto owner = LoopbackPeer::ownerOfListener(socket);
    if (!owner)
        return false;
    // The image the process was started as: kyvvpn.exe runs openvpn in its place.
    std::string image = kyv::platform::ProcessLauncher::image(static_cast<uint32_t>(owner->pid));
    if (image.empty())
        image = owner->image;
    // Windows file names ignore case, so the comparison is done in lower case. The lambda takes
    // unsigned char because tolower is undefined for negative values.
    std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading backslash makes the whole file name count: a path ending in "\mykyvvpn.exe" does
    // not pass.
    const std::string expected = "\\kyvvpn.exe";
    if (image.size() < expected.size() || image.compare(image.size() - expected.size(), expected.size(), expected) != 0)
        return false;
    // The process this run started, when it started one.
    const uint32_t launched = m_ovpnProcessInfo.dwProcessId;
    return launched == 0 || static_cast<uint32_t>(owner->pid) == launched;
}

// Waits up to timeoutMs, does one receive and appends the whole lines it completes to `lines`.
// Returns the bytes read, 0 when the far end closed, -1 on an error with winsockError set, and -2
// when there was nothing to read. A positive result can still bring no line. Call it with
// m_mgmtReadMutex held, since it changes m_mgmtPartialLine and two readers would tear lines apart.
int VTVPNConn::readManagement(int timeoutMs, std::vector<std::string>& lines, int& winsockError)
{
    const int socket = m_mgmtSocket;
    std::error_code error;
    const int ready = pollForReading(socket, timeoutMs, error);
    if (ready < 0) {
        winsockError = LoopbackSocket::winsockError(error);
        return -1;
    }
    if (ready == 0)
        return -2;
    char buffer[511];
    const int64_t got = LoopbackSocket::receive(socket, buffer, sizeof buffer, false, error);
    if (got == 0)
        return 0;
    // A socket reported as ready can still have nothing to give. That is the same as a wait that
    // ran out, not an error.
    if (got < 0) {
        if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block)
            return -2;
        winsockError = LoopbackSocket::winsockError(error);
        return -1;
    }
    // A line split across reads is one line, handled once it is whole.
    m_mgmtPartialLine.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    // Takes out each finished line and leaves the rest for the next read. With "AB\nCD" in the
    // buffer, "AB" is handed out and "CD" stays until its '\n' arrives. Lines with nothing before
    // the '\n' are dropped.
    for (size_t end; (end = m_mgmtPartialLine.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start)
            lines.push_back(m_mgmtPartialLine.substr(start, end - start));
    }
    m_mgmtPartialLine.erase(0, start);
    if (m_mgmtPartialLine.size() > kLongestLine) {
        lines.push_back(m_mgmtPartialLine);
        m_mgmtPartialLine.clear();
    }
    return static_cast<int>(got);
}

// Connects, logs in when asked to, publishes the socket in m_mgmtSocket and turns on state
// reports. Returns true only once "state on all" has been answered. Until the socket is published
// the monitor thread sees kInvalid and keeps waiting. With `quiet` set, most failures are not
// logged, as a caller that expects them may want.
bool VTVPNConn::connectManagementSocket(bool quiet)
{
    KYV_LOG(LOG_DEBUG, "VPN: Creating OpenVPN management socket.");
    int socket = LoopbackSocket::create();
    // Captures `socket` by reference, so the same check serves the first socket and each new one
    // made in the retry loop.
    auto created = [&] {
        if (socket != LoopbackSocket::kInvalid)
            return true;
        if (!quiet)
            KYV_LOG(LOG_ERROR, "VPN: Couldn't create OpenVPN management socket(err:" + std::to_string(lastError()) + ")");
        return false;
    };
    if (!created())
        return false;
    const int port = m_mgmtPort;
    auto connectOnce = [&] {
        int result = LoopbackSocket::connect(socket, kOvpnManagementHost, port);
        // A connect that can't finish at once is given up to 5 seconds to do so, and its final
        // result is used in place of kWouldBlock.
        if (result == LoopbackSocket::kWouldBlock)
            result = LoopbackSocket::completeConnect(socket, 5000);
        return result;
    };
    int result = connectOnce();
    int budget = 0;
    while (result != 0) {
        // A refusal costs 50 and another error costs 1, against a limit of 100. Refused each time,
        // the budget goes 50, 100 and the loop ends after the third attempt; other errors get 100
        // retries. The limit is tested after the new attempt, so a success on the last one still
        // counts.
        budget += result == LoopbackSocket::kConnectionRefused ? 50 : 1;
        std::this_thread::sleep_for(m_ovpnWaits.connectRetry);
        if (budget % 10 == 0)
            KYV_LOG(LOG_ERROR, "VPN: Couldn't connect to OpenVPN management socket port " + std::to_string(port) + " (err:" + std::to_string(result) + ") retrying...");
        // A socket whose connect failed is not used again: each retry starts with a new one.
        LoopbackSocket::close(socket);
        socket = LoopbackSocket::create();
        if (!created())
            return false;
        result = connectOnce();
        if (budget >= 100 && result != 0) {
            if (!quiet)
                KYV_LOG(LOG_ERROR, "VPN: Couldn't connect to OpenVPN management socket port " + std::to_string(port) + " (err:" + std::to_string(result) + ")");
            // The log tells why, and moves the port on when openvpn could not listen.
            bool fatal = false;
            checkOvpnLogForErrors(fatal);
            LoopbackSocket::close(socket);
            return false;
        }
    }
    KYV_LOG(LOG_DEBUG, "VPN: Connect to OpenVPN management socket has succeeded.");

    // The shared way out once connected: it withdraws the socket and drops buffered text under the
    // read lock, so no reader is inside readManagement while the socket is closed. It takes
    // m_mgmtReadMutex itself, so it can't be called where that lock is already held.
    auto fail = [&](const std::string& why) {
        if (!quiet && !why.empty())
            KYV_LOG(LOG_ERROR, why);
        std::lock_guard read(m_mgmtReadMutex);
        m_mgmtSocket = LoopbackSocket::kInvalid;
        m_mgmtPartialLine.clear();
        LoopbackSocket::close(socket);
        return false;
    };
    std::vector<LoopbackSocket::PollEntry> entries(1);
    entries[0].socket = socket;
    entries[0].wantRead = true;
    std::error_code error;
    // Read directly, not through readManagement: the password prompt comes without a line end and
    // would sit in m_mgmtPartialLine as an unfinished line.
    char greeting[128];
    int64_t got = -1;
    if (LoopbackSocket::poll(entries, static_cast<int>(m_ovpnWaits.greeting.count()), error) > 0)
        got = LoopbackSocket::receive(socket, greeting, sizeof greeting, false, error);
    if (got <= 0)
        return fail("VPN: Couldn't get first respnose from OpenVPN management socket(err:" +
                    std::to_string(error ? LoopbackSocket::winsockError(error) : 0) + ")");
    const std::string first(greeting, static_cast<size_t>(got));

    std::ifstream passwordFile(WinPath::toHost(kOvpnManagementPasswordFile));
    std::string password;
    // A missing or unreadable file leaves the password empty, which below means that none is
    // stored. getline removes only the '\n', so a '\r' before it is trimmed next.
    std::getline(passwordFile, password);
    password = VTString::trim(password, "\r\n");
    // Four cases: asked with a password stored logs in; asked with none stored fails; not asked
    // with one stored fails; not asked with none stored uses the connection as it is. The peer is
    // checked before the password leaves this process.
    if (first.find(kPasswordRequest) != std::string::npos) {
        if (!managementPeerIsOurs(socket))
            return fail("VPN: The OpenVPN management port is not held by the OpenVPN we started, not logging in");
        if (password.empty())
            return fail("VPN: OpenVPN asks for a management password and none is stored");
        const std::string answer = password + "\n";
        // A short send counts as a failure too, since half a password is no answer.
        if (LoopbackSocket::send(socket, answer.data(), answer.size(), error) != static_cast<int64_t>(answer.size()))
            return fail("VPN: Couldn't send the management password to OpenVPN");
        // The verdict comes before anything else; what follows it is kept.
        std::lock_guard read(m_mgmtReadMutex);
        // readManagement reads from m_mgmtSocket, so the socket is published before the verdict is
        // in. The read lock is held for the whole log-in, which keeps the monitor from taking the
        // verdict first.
        m_mgmtSocket = socket;
        m_mgmtPartialLine.clear();
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + m_ovpnWaits.greeting;
        bool accepted = false;
        while (!accepted && std::chrono::steady_clock::now() < deadline) {
            int winsockError = 0;
            // Short waits of 100 ms let the loop look at the deadline again. A -2 only means
            // nothing came yet, so the loop goes on; an end or an error stops it.
            const int read = readManagement(100, lines, winsockError);
            if (read == 0 || read == -1)
                break;
            for (size_t i = 0; i < lines.size() && !accepted; ++i) {
                if (lines[i].find("SUCCESS: password is correct") != std::string::npos) {
                    accepted = true;
                    // Drops everything up to and including the verdict and keeps the lines after
                    // it.
                    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                }
            }
        }
        if (!accepted) {
            // The same clean-up as fail(), written out because that one takes the read lock, which
            // is held here.
            m_mgmtSocket = LoopbackSocket::kInvalid;
            m_mgmtPartialLine.clear();
            LoopbackSocket::close(socket);
            if (!quiet)
                KYV_LOG(LOG_ERROR, "VPN: OpenVPN did not accept the management password");
            return false;
        }
        // Whole lines that came after the verdict go back in front of the unfinished piece, in the
        // order they arrived. With ">INFO:x" kept and ">ST" unfinished, the buffer becomes
        // ">INFO:x\n>ST", and the next read carries on from there.
        m_mgmtPartialLine = joinLines(lines) + m_mgmtPartialLine;
    } else if (!password.empty()) {
        // The OpenVPN we started asks for its password: whatever answers
        // without asking is not it.
        return fail("VPN: The OpenVPN management port did not ask for its password, not using it");
    } else {
        std::lock_guard read(m_mgmtReadMutex);
        m_mgmtPartialLine.clear();
        m_mgmtSocket = socket;
    }

    // "state on all" turns on live reports and also lists the states so far, so changes from
    // before this connection are parsed as well. It runs after the read lock is released because
    // it takes that lock itself.
    if (sendManagementCommand("state on all\n", true, true, false) == 0)
        return true;
    KYV_LOG(LOG_ERROR, "got non-zero response setting state");
    // exitOpenVpn is called with m_routesMutex held, here and in forcedRestart.
    std::lock_guard routes(m_routesMutex);
    exitOpenVpn();
    return false;
}

// Sends one command and waits for its answer, or with replyOnly sends nothing and waits for the
// next line. Returns 0 on success, -1 when sending or waiting failed, and 1 when an exit was
// answered without EXITING. It takes m_mgmtReadMutex, so the caller must not hold it.
int VTVPNConn::sendManagementCommand(const std::string& command, bool parseReply, bool log, bool replyOnly)
{
    const std::string shown = commandForLog(command);
    const bool isExit = command.find("exit") != std::string::npos;
    // "state all" answers with a block that END closes.
    const bool blockReply = command.find("state on all") != std::string::npos;
    std::vector<std::string> lines;
    std::string toParse;
    bool ended = false;
    {
        // Held from the send to the last line of the reply, so the monitor can't read the answer
        // away. It is released before parsing, because a CONNECTED line makes handleStateLine send
        // a command of its own.
        std::lock_guard read(m_mgmtReadMutex);
        const int socket = m_mgmtSocket;
        if (socket == LoopbackSocket::kInvalid) {
            if (log)
                KYV_LOG(LOG_ERROR, "VPN: Couldn't send command '" + shown + "' to OpenVPN management socket(err:10038)");
            return -1;
        }
        if (!replyOnly) {
            if (log)
                KYV_LOG(LOG_INFO, "VPN: Sending command '" + shown + "' to OpenVPN management socket");
            std::error_code error;
            if (LoopbackSocket::send(socket, command.data(), command.size(), error) != static_cast<int64_t>(command.size())) {
                if (log)
                    KYV_LOG(LOG_ERROR, "VPN: Couldn't send command '" + shown + "' to OpenVPN management socket(err:" + std::to_string(error ? LoopbackSocket::winsockError(error) : 0) + ")");
                return -1;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + m_ovpnWaits.reply;
        bool complete = false;
        int winsockError = 0;
        while (!complete) {
            // The socket can be withdrawn by a clean-up while this waits. That and a passed
            // deadline are both reported as Winsock's time-out, 10060.
            if (m_mgmtSocket != socket || std::chrono::steady_clock::now() >= deadline) {
                winsockError = 10060;
                break;
            }
            const size_t before = lines.size();
            // Slices of 200 ms, so a withdrawn socket or a passed deadline is noticed soon.
            const int read = readManagement(200, lines, winsockError);
            if (read == 0 || read == -1) {
                ended = true;
                break;
            }
            // Looks only at the lines this read added, and goes through all of them even once the
            // reply is complete, so a notice behind the answer isn't lost.
            for (size_t i = before; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                const bool notice = !line.empty() && line[0] == '>';
                // A notice is the monitor's to read; taken by a quiet
                // command, it is still logged as the monitor logs it.
                if (notice && !log)
                    KYV_LOG(LOG_DEBUG, "got " + withoutLineEnds(line) + " from ovpn");
                // A notice read here will never reach the monitor, so it is parsed even when the
                // caller didn't ask for the reply to be.
                if (notice || parseReply)
                    toParse += line + "\n";
                // What ends the wait depends on the command: any line for an exit or replyOnly,
                // END for a block, otherwise the first line that is no notice. After "bytecount
                // 10", a ">STATE:" line is kept and the wait goes on until the SUCCESS line.
                if (isExit || replyOnly)
                    complete = true;
                else if (blockReply)
                    complete = complete || withoutLineEnds(line) == "END";
                else if (!notice)
                    complete = true;
            }
        }
        // openvpn answers "exit" by closing the session: the end of the
        // stream is the answer asked for.
        if (!complete && !(ended && (isExit || replyOnly))) {
            if (log)
                KYV_LOG(LOG_ERROR, "VPN: Couldn't get response from OpenVPN management socket for command '" + shown + "'(err:" + std::to_string(ended && winsockError == 0 ? 10054 : winsockError) + ")");
            // The command failed, but notices gathered on the way were already taken off the
            // socket and still have to be handled.
            if (!toParse.empty())
                parseManagementOutput(toParse);
            return -1;
        }
    }
    const std::string reply = joinLines(lines);
    if (log)
        KYV_LOG(LOG_DEBUG, "got response " + reply + " to command " + shown);
    if (!toParse.empty())
        parseManagementOutput(toParse);
    if ((isExit || replyOnly) && ended)
        return 0;
    if (isExit || replyOnly)
        return reply.find("EXITING") != std::string::npos ? 0 : 1;
    return 0;
}

// Goes through the text line by line and turns each into state changes and notifications. The
// returned marker tells the monitor what it saw: ">BYTECOUNT:" for traffic counts,
// "Ping-Timeout-Will-Fail" when a restart is needed, or empty. Must run without m_mgmtReadMutex,
// since a state line can lead to another command.
std::string VTVPNConn::parseManagementOutput(const std::string& text)
{
    std::string marker;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        if (matches(line, ">BYTECOUNT:")) {
            // Skips the 11 characters of ">BYTECOUNT:". The counts stay text, so
            // ">BYTECOUNT:1024,2048" is sent on as {"in":"1024","out":"2048"}, with both values as
            // JSON strings.
            const char* cursor = line.c_str() + 11;
            char in[64];
            char out[64];
            VTUtil::nextToken(cursor, in, sizeof in);
            VTUtil::nextToken(cursor, out, sizeof out);
            std::unique_ptr<json_object, decltype(&json_object_put)> payload(json_object_new_object(), json_object_put);
            if (!payload)
                break;
            json_object_object_add(payload.get(), "in", json_object_new_string(in));
            json_object_object_add(payload.get(), "out", json_object_new_string(out));
            // The JSON text belongs to the payload object, so it is valid only until the
            // unique_ptr releases that object at the end of this branch.
            notify(VpnNotify::kByteCounts, 0, json_object_to_json_string_ext(payload.get(), JSON_C_TO_STRING_PLAIN));
            marker = ">BYTECOUNT:";
            m_lastCountTime = nowSeconds();
        } else if (matches(line, ">FATAL:")) {
            KYV_LOG(LOG_ERROR, "Opvn had fatal error, will exit");
            {
                // State and status word change under one lock, so a reader can't see one without
                // the other. The notification goes out after the lock is released.
                std::unique_lock lock(m_stateLock);
                m_ovpnState = VpnExitingService;
                m_statusWord = StatusExiting;
            }
            notify(VpnNotify::kStatusWord, getStatusWord());
        } else if (matches(line, ">STATE:") || (line[0] >= '0' && line[0] <= '9')) {
            // Live changes begin with ">STATE:", while the list from "state on all" has bare lines
            // that begin with the time, hence the test for a digit.
            bool stop = false;
            handleStateLine(line, marker, stop);
            // The connection is about to be restarted, so the lines after this one no longer
            // matter.
            if (stop)
                break;
        } else if (matches(line, "SUCCESS: bytecount interval changed")) {
            KYV_LOG(LOG_DEBUG, "SUCCESS: bytecount interval changed");
        } else if (matches(line, "SUCCESS: real-time state notification set to ON")) {
            KYV_LOG(LOG_DEBUG, "SUCCESS: real-time state notification set to ON was found");
        } else if (matches(line, ">PASSWORD:Verification Failed: 'Auth' ['SESSION: token expired']")) {
            // Tested before the shorter prefix below, which would match this line as well.
            KYV_LOG(LOG_DEBUG, "Auth failed, retryable");
        } else if (matches(line, ">PASSWORD:Verification Failed: 'Auth'")) {
            KYV_LOG(LOG_DEBUG, "Auth failed, not retryable.");
        } else {
            KYV_LOG(LOG_DEBUG, "Unknown response from openvpn management socket: " + line);
        }
    }
    return marker;
}

// Reads time, state name, reason and address from one state line and applies them. `stop` is set
// only when OpenVPN's own reconnect is judged hopeless, with `marker` telling the monitor to force
// a restart.
void VTVPNConn::handleStateLine(const std::string& line, std::string& marker, bool& stop)
{
    KYV_LOG(LOG_INFO, "Parsing line from openvpn socket " + withoutLineEnds(line));
    const char* cursor = line.c_str();
    if (line.compare(0, 7, ">STATE:") == 0)
        cursor += 7;
    char time[32];
    char name[64];
    char reason[256];
    char address[256];
    // Each call moves `cursor` past one field, so the order of these calls is the order of the
    // fields. The time is read only to step over it.
    VTUtil::nextToken(cursor, time, sizeof time);
    VTUtil::nextToken(cursor, name, sizeof name);
    VTUtil::nextToken(cursor, reason, sizeof reason);
    VTUtil::nextToken(cursor, address, sizeof address);
    KYV_LOG(LOG_INFO, std::string("Looking for state word ") + name);
    // Compares the text, not the pointers. An unknown name changes no state, but an address on the
    // same line is still taken.
    const auto found = std::find_if(kStateNames.begin(), kStateNames.end(),
                                    [&](const char* known) { return std::string_view(known) == name; });
    if (found != kStateNames.end()) {
        const int index = static_cast<int>(found - kStateNames.begin());
        KYV_LOG(LOG_INFO, std::string("Openvpn state changed to ") + name + ": " + std::to_string(index));
        // The steps before a connection, 0 to 5: GET_CONFIG is 3 and becomes status word 3. They
        // also count as signs of life, so m_lastCountTime starts afresh.
        if (index <= StatusAddingRoutes) {
            setStatusWord(static_cast<StatusWord>(index));
            m_lastCountTime = nowSeconds();
        } else if (index == StatusConnected) {
            setStatusWord(StatusConnected);
            // Asks for traffic counts every 10 seconds. These keep m_lastCountTime fresh, and the
            // ping-restart test below measures the silence since the last one. This takes the read
            // lock, which is why parsing runs without it.
            if (sendManagementCommand("bytecount 10\n", true, false, false) != 0)
                KYV_LOG(LOG_ERROR, "got non-zero response to bytecount command");
            m_lastCountTime = nowSeconds();
            const VpnState state = ovpnStateNow();
            // A connection that came up while the service is already leaving is not announced.
            if (state != VpnExitingService) {
                KYV_LOG(LOG_INFO, "we think we are in state " + std::to_string(state) + " performing post connect logic, we reconnected successfully");
                afterConnected();
            }
        } else if (index == StatusReconnecting) {
            setStatusWord(StatusReconnecting);
            if (reason[0] != '\0')
                KYV_LOG(LOG_INFO, std::string("reconnecting because of ") + reason);
            // OpenVPN's own retry after a ping time-out is left alone while counts were seen
            // lately. With the last sign of life 200 seconds ago nothing is forced; with 320 it
            // is.
            if (std::string_view(reason) == "ping-restart" && nowSeconds() - m_lastCountTime > 300) {
                KYV_LOG(LOG_INFO, "no healthy ovpn messages for more than 5 minutes, restart will fail.  Forcing reconnect.");
                marker = "Ping-Timeout-Will-Fail";
                stop = true;
                return;
            }
        } else if (index == StatusExiting) {
            setStatusWord(StatusExiting);
            {
                std::unique_lock lock(m_stateLock);
                m_ovpnState = VpnExitingService;
            }
            notify(VpnNotify::kState, VpnExitingService);
        } else if (index == 10) {
            m_bDoneParsingOvpnLog = true;
            bool ended = false;
            {
                std::unique_lock lock(m_stateLock);
                // Only a service that was already exiting counts as ended. The failure is notified
                // after the lock is released.
                if (m_ovpnState == VpnExitingService) {
                    m_ovpnState = VpnEnded;
                    ended = true;
                }
            }
            if (ended)
                notify(VpnNotify::kState, VpnConnectionFailed);
        } else {
            // DISCONNECTED and UNKNOWN get here: they change the status word and nothing else.
            setStatusWord(static_cast<StatusWord>(index));
        }
    }
    if (address[0] != '\0') {
        KYV_LOG(LOG_INFO, std::string("Got IP address from state string ") + address);
        {
            std::unique_lock lock(m_stateLock);
            m_ovpnTunnelAddress = address;
        }
        notify(VpnNotify::kAddress, 0, address);
    }
}

VpnState VTVPNConn::ovpnStateNow()
{
    std::shared_lock lock(m_stateLock);
    return m_ovpnState;
}

// Clears away a dead or hopeless OpenVPN. m_routesMutex is taken here for exitOpenVpn alone, so
// the caller must not hold it. The failure is reported only if the state still says connected
// after the clean-up.
void VTVPNConn::forcedRestart()
{
    shutdownOpenVpn();
    {
        std::lock_guard routes(m_routesMutex);
        exitOpenVpn();
    }
    if (getVpnState() == VpnConnected)
        notify(VpnNotify::kState, VpnConnectionFailed);
}

// Runs until m_bQuitting: it waits for a launch and a socket, reads what OpenVPN sends, parses it,
// then checks that the connection is still up. The quit flag is looked at again after steps that
// can take time, so a stop isn't followed by a new clean-up or notification.
void VTVPNConn::mgmtMonitorThread()
{
    KYV_LOG(LOG_DEBUG, "VPN: Started VPN Socket Monitoring thread.");
    int goodReads = 0;
    int readErrors = 0;
    // The monitor serves the connection until its clean-up raises the quit
    // flag, also during the process's exit: its waits end on that flag
    // alone, or each one would end at once and the loop spin until then.
    const auto rest = [this](std::chrono::milliseconds length) {
        std::unique_lock lock(m_quitWake.mutex());
        m_quitWake.waitThroughExit(lock, ExitWake::deadlineAfter(length), [this] { return m_bQuitting.load(); });
    };
    while (!m_bQuitting) {
        if (getVpnState() == VpnExitingService) {
            // While exiting, nothing is read. The process leaving the process list is what
            // completes the exit, and only then are the end notified and the clean-up run.
            if (VTProcess::getProcessId("kyvvpn.exe") != 0) {
                KYV_LOG(LOG_DEBUG, "waiting for ovpn to exit completely");
                rest(m_ovpnWaits.exitingPass);
            } else {
                {
                    std::unique_lock lock(m_stateLock);
                    m_ovpnState = VpnEnded;
                }
                notify(VpnNotify::kState, VpnConnectionFailed);
                shutdownOpenVpn();
            }
            continue;
        }
        {
            std::unique_lock lock(m_quitWake.mutex());
            // No time limit: before a launch there is nothing to read, so only a launch or a quit
            // ends this wait.
            m_quitWake.waitThroughExit(lock, ExitWake::Clock::time_point::max(),
                                       [this] { return m_bQuitting || m_ovpnLaunched.get() == 1; });
        }
        if (m_bQuitting)
            break;
        // Launched, but connectManagementSocket hasn't published a socket yet, or a clean-up has
        // withdrawn it.
        if (m_mgmtSocket == LoopbackSocket::kInvalid) {
            KYV_LOG(LOG_TRACE, "Sleeping because socket to openvpn is invalid");
            rest(std::chrono::milliseconds(100));
            continue;
        }
        // openvpn's next bytes are awaited without the read lock and read
        // under it: a lock held through every wait was taken back at once
        // after each, so a command (the stop's SIGTERM among them) could wait
        // behind the monitor until the sender's one-minute watchdog.
        const int socket = m_mgmtSocket;
        std::error_code pollError;
        // Only a plain time-out goes round again. A failed poll goes on to readManagement, which
        // meets the error itself and supplies its Winsock number.
        if (pollForReading(socket, 50, pollError) == 0)
            continue;
        std::vector<std::string> lines;
        int winsockError = 0;
        int read = 0;
        {
            std::lock_guard lock(m_mgmtReadMutex);
            // Between the poll and the lock the socket may have been closed or replaced, and the
            // poll's answer says nothing about a new one.
            if (m_mgmtSocket != socket)
                continue;
            // No waiting under the lock: if a command has read the bytes in the meantime, this
            // returns -2 and the loop goes on.
            read = readManagement(0, lines, winsockError);
        }
        if (m_bQuitting)
            break;
        if (read == -2)
            continue;
        if (read == 0) {
            // The far end closed the connection: openvpn ended or was killed.
            readErrors = 0;
            KYV_LOG(LOG_DEBUG, "ovpn closed the management connection, process is dead");
            forcedRestart();
            continue;
        }
        if (read == -1) {
            if (winsockError == LoopbackSocket::kConnectionAborted || winsockError == LoopbackSocket::kConnectionReset) {
                KYV_LOG(LOG_DEBUG, "ovpn socket is aborted, process is dead");
                forcedRestart();
                continue;
            }
            if (winsockError == 140)
                continue;
            // Other errors may pass, so two in a row are only logged and the third acts. A
            // successful read sets the count back to 0.
            if (++readErrors >= 3) {
                const VpnState state = getVpnState();
                // While pausing or exiting, read errors are expected and must not set off a
                // restart.
                if (state == VpnPausing || state == VpnExitingService) {
                    readErrors = 0;
                    rest(std::chrono::milliseconds(100));
                    continue;
                }
                forcedRestart();
            }
            KYV_LOG(LOG_ERROR, "Error from openvpn socket recv" + std::to_string(winsockError));
            rest(std::chrono::milliseconds(100));
            continue;
        }
        readErrors = 0;
        // Bytes came but no line is finished yet; they wait in m_mgmtPartialLine.
        if (lines.empty())
            continue;
        const std::string text = joinLines(lines);
        KYV_LOG(LOG_DEBUG, "got " + withoutLineEnds(text) + " from ovpn");
        const std::string marker = parseManagementOutput(text);
        if (marker.find(">BYTECOUNT:") != std::string::npos) {
            // The 31st batch with traffic counts clears the failure counters. At one count every
            // 10 seconds that is a little over five minutes of working connection, so one that
            // fails sooner keeps its earlier failures on record.
            if (++goodReads > 30) {
                if (m_ovpnFatalErrorCount >= 1) {
                    KYV_LOG(LOG_INFO, "Had " + std::to_string(m_ovpnFatalErrorCount) + " failures but ovpn connection looks good now");
                    m_ovpnFatalErrorCount = 0;
                    m_completeFailureCount = 0;
                }
                goodReads = 0;
            }
        } else if (marker == "Ping-Timeout-Will-Fail") {
            KYV_LOG(LOG_DEBUG, "ovpn is in an unrecoverable state, force a restart");
            forcedRestart();
            continue;
        }

        if (m_bQuitting)
            break;
        // Asked again because the lines just parsed may have begun the exit.
        if (ovpnStateNow() == VpnExitingService) {
            KYV_LOG(LOG_DEBUG, "waiting for ovpn to exit completely");
            continue;
        }
        // The checks below apply to an established connection only; one still being set up is
        // judged by GetOVPNConnState.
        if (getVpnState() != VpnConnected || m_bConnCancel) {
            KYV_LOG(LOG_DEBUG, "connection state " + std::to_string(ovpnStateNow()) + " is not connected or shield, so sleeping");
            continue;
        }
        // -1 means nothing is wrong. A value of 0 or more is the state to notify after the
        // clean-up at the end of the loop.
        int outcome = -1;
        if (m_mgmtSocket == LoopbackSocket::kInvalid) {
            KYV_LOG(LOG_ERROR, "VPN: No socket to openvpn for management, connection failed");
            outcome = VpnConnectionFailed;
        } else {
            KYV_LOG(LOG_TRACE, "management socket is valid, getting connection state from state word");
            const int word = getStatusWord();
            if (word == StatusConnected) {
                KYV_LOG(LOG_TRACE, "state word is connected, doing nothing on windows, checking md5 of resolv.conf on mac");
            } else if (word == StatusReconnecting) {
                KYV_LOG(LOG_WARN, "connection state was reconnecting, notifying we are negotaiting routes/ip info");
                {
                    std::unique_lock lock(m_stateLock);
                    m_ovpnState = VpnConnecting;
                }
                notify(VpnNotify::kState, VpnConnecting);
                // Clears the connected signal that afterConnected sets again once OpenVPN has
                // reconnected.
                m_connectedCond.set(0);
            } else {
                KYV_LOG(LOG_WARN, "connection state was connected, notifying abnormally disconnected");
                setOvpnState(VpnDisconnected);
                m_connectedCond.set(0);
                outcome = VpnAbnormallyDisconnected;
            }
        }
        if (m_bQuitting)
            break;
        if (outcome >= 0) {
            KYV_LOG(LOG_WARN, "VPN: The VPN process was terminated abnormally. Stopping VPN connection.");
            shutdownOpenVpn();
            notify(VpnNotify::kState, outcome);
        }
    }
    // Cleared on the way out, so a monitor started later waits for a new launch.
    m_ovpnLaunched.set(0);
    KYV_LOG(LOG_INFO, "VPN: Stopped VPN Socket Monitoring thread.");
}

void VTVPNConn::shutdownOpenVpn()
{
    guardedOpenVpnCleanup();
}

// Looks at the status word every 100 ms, which the parser changes from the monitor's side. True
// means connected; false means disconnected, reconnecting too often, cancelled or out of time.
// `elapsed` adds up the sleeps only, so a limit of 30000 gives 300 sleeps and slightly more real
// time.
bool VTVPNConn::GetOVPNConnState()
{
    KYV_LOG(LOG_INFO, "VPN: Getting OpenVPN connection state.");
    int elapsed = 0;
    int allowance = 30;
    int lastLogged = StatusUnknown;
    int index = -1;
    while (true) {
        const VpnType type = m_connectionType;
        index = -1;
        if (type == VpnType::WireGuard || type == VpnType::OpenVpn) {
            std::shared_lock lock(m_stateLock);
            index = m_statusWord;
        }
        if (m_bDoneParsingOvpnLog) {
            // A changed state is logged at once, an unchanged one after 30 silent passes, so about
            // every 3 seconds.
            if (allowance-- > 0 && index == lastLogged) {
            } else {
                if (index >= 0 && index < static_cast<int>(kStateNames.size()))
                    KYV_LOG(LOG_INFO, std::string("VPN: Current connection state is '") + kStateNames[index] + "' at " + std::to_string(elapsed / 1000));
                allowance = 30;
                lastLogged = index;
            }
        }
        if (index == StatusConnected) {
            m_ovpnReconnectCount = 0;
            return true;
        }
        if (index == StatusReconnecting) {
            // fetch_add returns the count before the increase: 0 and 1 are let pass, 2 gives up.
            // So the third look that finds RECONNECTING ends the wait. The count is a member and
            // carries over between calls until a connection resets it.
            if (m_ovpnReconnectCount.fetch_add(1) > 1)
                return false;
            KYV_LOG(LOG_INFO, "noticed reconnect from ovpn but it may be fine");
        }
        if (index == StatusDisconnected)
            return false;
        // Tested after the state, so a connection seen on the last pass still counts.
        if (elapsed >= m_ovpnConnectTimeoutMs)
            break;
        elapsed += 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m_bConnCancel)
            return false;
    }
    KYV_LOG(LOG_WARN, "VPN: Didn't connect within " + std::to_string(m_ovpnConnectTimeoutMs) + " ms so stopping and trying again");
    // `index` still holds the last state seen. Stuck at ASSIGN_IP means the adapter got no
    // address, and the setting is turned on for the next attempt.
    if (index == StatusAssigning) {
        KYV_LOG(LOG_INFO, "stuck in assign_ip state, enabling dhcpmediasense");
        runDhcpMediaSense("GetOVPNConnState: Running command: ");
    }
    return false;
}

// `prefix` tells in the log who ran the command. The run is limited to 30 seconds, and its output
// is only logged: a failure changes nothing for the caller.
void VTVPNConn::runDhcpMediaSense(const std::string& prefix)
{
    KYV_LOG(LOG_DEBUG, prefix + kDhcpMediaSense);
    std::string output;
    std::string errors;
    VTProcess::runProcess(kDhcpMediaSense, &output, &errors, u"", -1, 30 * VTProcess::kNanosPerSecond);
    if (!output.empty())
        KYV_LOG(LOG_DEBUG, "Output of netsh command to enable dhcp media sense: " + output);
    if (!errors.empty())
        KYV_LOG(LOG_ERROR, "Errors from netsh command to enable dhcp media sense: " + errors);
}

// Waits for a new connection and either finishes it or clears it away. When cancelled it does
// neither, because the disconnect under way takes care of OpenVPN.
void VTVPNConn::WaitForConnected()
{
    if (GetOVPNConnState() && !m_bConnCancel) {
        afterConnected();
        return;
    }
    if (m_bConnCancel) {
        KYV_LOG(LOG_DEBUG, "aborting wait, we are currently disconnecting");
        return;
    }
    KYV_LOG(LOG_DEBUG, "WaitForConnected failed, killing OpenVPN");
    shutdownOpenVpn();
}

// Runs after the wait for a new connection and also from handleStateLine on each CONNECTED line,
// so one connection can pass through here twice and the steps must bear repeating.
void VTVPNConn::afterConnected()
{
    KYV_LOG(LOG_INFO, "VPN: Openvpn is connected, so notifying gui");
    {
        std::unique_lock lock(m_stateLock);
        // The state is set before the notification and the signal, so whoever reacts to either
        // already finds VpnConnected.
        m_ovpnState = VpnConnected;
    }
    notify(VpnNotify::kState, VpnConnected);
    m_connectedCond.set(1);
    setNetConnectionProfile();
    const std::string address = VTNetworking::getVpnIP(m_connectionType);
    // A link-local address is what Windows gives itself when DHCP brought none, so the tunnel has
    // no usable address although OpenVPN reports a connection.
    if (address.find("169.254.") != std::string::npos) {
        KYV_LOG(LOG_INFO, "Unable to get vpn ip address, enabling dhcpmediasense");
        runDhcpMediaSense("afterConnected: Running command: ");
        shutdownOpenVpn();
    }
    const std::string suffix = getDnsSuffix();
    // Without a suffix the device's setting is left as it is.
    if (!suffix.empty())
        updateDeviceDnsSuffix(suffix);
}

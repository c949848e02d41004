/*
 * Caller threads connect and send under m_mutex, while one notification thread polls without it
 * and locks just to receive. m_socket is what both sides share: whoever opens or closes it stores
 * the new value, writes a byte to the wake pair so that the poll looks again, and runs the
 * connection callback with m_mutex still held. Received bytes collect in m_pending until a record
 * is whole, and the record callback then runs without the lock, so it may send. The connection
 * callback is set first, then start() runs; finalize() comes before join(), and the stop flag is
 * never cleared again.
 */
#include "corelib/KYVSocket.h"

#include "common/CommandSocketPeer.h"
#include "common/CommandSocketProtocol.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/system/HostClock.h"

#include <json-c/json.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using kyv::platform::HostClock;
using kyv::platform::LoopbackPeer;
using kyv::platform::LoopbackSocket;
using kyv::platform::PeerProcess;

// Serves as the sender's pause between connects, as the step of a pending connect, and as the
// thread's pause after its socket changed under it.
constexpr std::chrono::milliseconds kRetryPause{100};
constexpr std::chrono::milliseconds kIdlePause{10};
// The longest the thread waits for news before it looks at the stop flag.
constexpr int kReceiveWaitMs = 100;
// A sender waits this long for buffer room with m_mutex held, so a larger value also holds up the
// receiving thread and finalize().
constexpr int kSendWaitMs = 1000;
// A record ends with its line break and one zero byte.
constexpr char kRecordEnd[] = {CommandSocket::kLineEnd, CommandSocket::kBlockEnd};

// Separates errors that mean the connection is gone, after which the socket is closed, from the
// rest, which leave it open. A code of 0 or would-block gives false.
bool closedConnection(int winsockError)
{
    return winsockError == LoopbackSocket::kConnectionReset || winsockError == LoopbackSocket::kConnectionAborted ||
        winsockError == LoopbackSocket::kNotConnected || winsockError == LoopbackSocket::kShutDown;
}

std::string describe(const std::optional<PeerProcess>& peer)
{
    if (!peer)
        return "owner unknown";
    return "process " + std::to_string(peer->pid) + " " + peer->image + " as " + peer->account;
}

} // namespace

KYVSocket::KYVSocket() = default;

KYVSocket::~KYVSocket()
{
    // The thread uses the object: it ends before the memory goes.
    m_stop = true;
    // The flag is set before this byte, so the thread it wakes finds the flag and leaves its loop.
    wakeWatcher();
    join();
    // Taken only after the join: the thread locks this mutex itself, and joining with it held
    // could wait forever.
    std::lock_guard lock(m_mutex);
    if (m_socket != LoopbackSocket::kInvalid)
        closeSocket();
    // The pair goes last because closeSocket() above still writes to it.
    for (int end : {m_wakeRead, m_wakeWrite}) {
        if (end != LoopbackSocket::kInvalid)
            LoopbackSocket::close(end);
    }
}

std::string KYVSocket::commandText(int command, int state)
{
    // The outer object owns the two numbers added to it, so one put frees all three. The text
    // belongs to the object too and is copied into the returned string before that. Command 3 with
    // state 1 gives { "cmd": 3, "state": 1 }.
    std::unique_ptr<json_object, decltype(&json_object_put)> object(json_object_new_object(), json_object_put);
    json_object_object_add(object.get(), "cmd", json_object_new_int(command));
    json_object_object_add(object.get(), "state", json_object_new_int(state));
    return json_object_to_json_string(object.get());
}

int KYVSocket::start(void* user, Callback callback)
{
    KYV_LOG(LOG_DEBUG, "CMD: Initializing socket to core.");
    // These fields are filled before the thread exists, so it can read them without a lock.
    // m_started stays true even if the thread cannot be made, so finalize() still closes a
    // connection that was opened for sending.
    m_started = true;
    m_user = user;
    m_callback = callback;
    // Without the pair the thread looks at its stop flag every so often.
    if (!LoopbackSocket::wakePair(m_wakeRead, m_wakeWrite))
        KYV_LOG(LOG_WARN, "Could not make the wake-up pair of the notification thread, it will poll.");
    try {
        m_thread = std::thread([this] { watchNotifications(); });
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "Could not create thread for getting notifications from core.");
        return -1;
    }
    return 0;
}

void KYVSocket::setConnectionCallback(std::function<void()> callback)
{
    // Written without the lock, although other threads read it when the connection changes; hence
    // it has to be in place before they run.
    m_connectionCallback = std::move(callback);
}

void KYVSocket::setPort(int port)
{
    // Spares the lock in the usual case of an unchanged port. The test is repeated under the lock
    // because another thread may have stored the same port meanwhile, and closing again would drop
    // its new connection.
    if (port == m_port)
        return;
    std::lock_guard lock(m_mutex);
    if (port == m_port)
        return;
    // Stored before the close, so the connection callback already sees the new port. Setting -1
    // closes the connection and makes connectToCore() fail until a real port comes.
    m_port = port;
    if (m_socket != LoopbackSocket::kInvalid)
        closeSocket();
}

// The caller holds m_mutex and has checked that the socket is valid. m_socket is made invalid
// before the wake-up, or the thread could pick up the closed socket again.
void KYVSocket::closeSocket()
{
    LoopbackSocket::close(m_socket);
    m_socket = LoopbackSocket::kInvalid;
    wakeWatcher();
    if (m_connectionCallback)
        m_connectionCallback();
}

void KYVSocket::wakeWatcher()
{
    if (m_wakeWrite == LoopbackSocket::kInvalid)
        return;
    // A full pair already holds a wake-up.
    const char byte = 1;
    std::error_code ignored;
    LoopbackSocket::send(m_wakeWrite, &byte, 1, ignored);
}

// Finds the process that listens at the other end and accepts it if isTrustedPeer() does; an owner
// that cannot be found is refused. Runs under m_mutex, which guards the two m_refused fields.
bool KYVSocket::listenerIsTrusted(int socket)
{
    // A port left behind by a core that ended may now belong to anyone, who
    // could fake the core's liveness or answers.
    const std::optional<PeerProcess> owner = LoopbackPeer::ownerOfListener(socket);
    if (owner && CommandSocket::isTrustedPeer(*owner)) {
        // Forgetting the last refusal makes the next one log at once, even for the same listener.
        m_refused.clear();
        return true;
    }
    // The owner's tick tries again every few hundred milliseconds while the
    // port stays taken: the same listener is named once, then seldom.
    const std::string listener = "port " + std::to_string(m_port.load()) + " (" + describe(owner) + ")";
    const int64_t now = HostClock::unixTime();
    // A refusal logged at 1000 is repeated from 4600 on, unless the listener differs. The middle
    // test covers a clock that was set back, which would otherwise silence the log until it caught
    // up.
    if (listener != m_refused || now < m_refusedLoggedAt || now - m_refusedLoggedAt >= kRefusalLogSeconds) {
        KYV_LOG(LOG_ERROR, "SOCKET: refusing the listener on " + listener + ": neither a product program nor an administrator");
        m_refused = listener;
        m_refusedLoggedAt = now;
    }
    return false;
}

// Makes one attempt, with m_mutex held by the caller, and returns true at once when a connection
// exists. The new socket stays local until it is connected, checked and greeted, so the
// notification thread never sees a half-made one.
bool KYVSocket::connectToCore()
{
    if (m_socket != LoopbackSocket::kInvalid)
        return true;
    const int port = m_port;
    // -1 is the starting value and means that no port has been set yet.
    if (port == -1)
        return false;
    KYV_LOG(LOG_INFO, "Socket to core not connected, trying to connect to port " + std::to_string(port));
    std::string status;
    LoopbackSocket::startup(status);
    KYV_LOG(LOG_TRACE, "SOCKET: Winsock DLL status is " + status);
    const int socket = LoopbackSocket::create();
    if (socket == LoopbackSocket::kInvalid) {
        KYV_LOG(LOG_ERROR, "SOCKET: socket() failed! Error code: " + std::to_string(LoopbackSocket::winsockError(std::error_code(errno, std::generic_category()))));
        LoopbackSocket::cleanup();
        return false;
    }
    KYV_LOG(LOG_DEBUG, "SOCKET: socket() for connection to core is OK!");
    // Each failure once the socket exists ends here, so the socket is closed and the startup()
    // above is matched by a cleanup().
    const auto giveUp = [socket] {
        LoopbackSocket::close(socket);
        LoopbackSocket::cleanup();
        return false;
    };
    if (!LoopbackSocket::setNonBlocking(socket)) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not set socket with non-blocking mode.");
        return giveUp();
    }
    int result = LoopbackSocket::connectLoopback(socket, port);
    // A connect in progress is finished by waiting for the socket to become
    // writable, in short steps so that an exiting process is not held.
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    while (result == LoopbackSocket::kWouldBlock && !isExiting() && std::chrono::steady_clock::now() < deadline)
        result = LoopbackSocket::completeConnect(socket, static_cast<int>(kRetryPause.count()));
    // A socket that reports being connected already has succeeded, so this answer counts like 0.
    if (result == LoopbackSocket::kIsConnected)
        result = 0;
    if (result != 0) {
        // The core not running is an ordinary state and is logged as information. A connect cut
        // short by the exit is not logged at all.
        if (result == LoopbackSocket::kConnectionRefused)
            KYV_LOG(LOG_INFO, "core refused connection, likely not running.  Will retry.");
        else if (!isExiting())
            KYV_LOG(LOG_ERROR, "SOCKET: connect() failed! Error code: " + std::to_string(result));
        return giveUp();
    }
    // Checked before the greeting, so a refused listener receives nothing from this side.
    if (!listenerIsTrusted(socket))
        return giveUp();
    KYV_LOG(LOG_DEBUG, "SOCKET: connect() is ok, got connected");
    const uint8_t greeting = CommandSocket::kServiceGreeting;
    std::error_code ignored;
    LoopbackSocket::send(socket, &greeting, 1, ignored);
    // Counted before the socket is published, both under the lock: when the thread receives from
    // the new socket it finds a new count and drops what the old connection left over.
    ++m_connection;
    m_socket = socket;
    wakeWatcher();
    if (m_connectionCallback)
        m_connectionCallback();
    return true;
}

bool KYVSocket::ensureConnected()
{
    if (m_socket != LoopbackSocket::kInvalid)
        return true;
    {
        std::lock_guard lock(m_mutex);
        // Another thread may have connected while this one waited for the lock.
        if (m_socket != LoopbackSocket::kInvalid)
            return true;
        if (!connectToCore())
            return false;
    }
    // Sent once for a connection made here, and after the lock is released, because sendText()
    // locks the same mutex.
    sendText(commandText(cmdStatus, 0), true);
    return true;
}

void KYVSocket::sendCommand(int command, int state, bool retry)
{
    sendText(commandText(command, state), retry);
}

// Connects first when there is no connection. Without retry one failed attempt drops the text;
// with it the attempts go on until one succeeds or the process exits. retry covers the connecting
// alone: a line lost to a closing connection is not sent again, and the caller is not told.
void KYVSocket::sendText(const std::string& text, bool retry)
{
    const std::string line = text + CommandSocket::kLineEnd;
    // Held until the whole line is out, so lines from two threads cannot mix.
    std::unique_lock lock(m_mutex);
    while (m_socket == LoopbackSocket::kInvalid) {
        const bool connected = connectToCore();
        // Released for the exit check and the pause so that other threads get their turn. The
        // socket may be closed again in between, which is why the loop tests it anew after
        // locking.
        lock.unlock();
        if (isExiting())
            return;
        if (!connected) {
            if (!retry)
                return;
            std::this_thread::sleep_for(kRetryPause);
        }
        lock.lock();
    }
    // A full send buffer takes the rest of the line once it has room: the
    // core would read a cut line as a command error.
    size_t sent = 0;
    int failure = 0;
    while (sent < line.size()) {
        std::error_code error;
        // A send may take part of the line: if 25 of 40 bytes go, the next call starts at byte 25
        // with 15 left.
        const int64_t wrote = LoopbackSocket::send(m_socket, line.data() + sent, line.size() - sent, error);
        if (wrote > 0) {
            sent += size_t(wrote);
            continue;
        }
        failure = LoopbackSocket::winsockError(error);
        if (failure != LoopbackSocket::kWouldBlock)
            break;
        std::vector<LoopbackSocket::PollEntry> wait(1);
        wait[0].socket = m_socket;
        wait[0].wantWrite = true;
        std::error_code pollError;
        if (isExiting() || LoopbackSocket::poll(wait, kSendWaitMs, pollError) <= 0)
            break;
        failure = 0;
    }
    // Failures other than a closed connection leave the socket in place for the next command.
    if (sent == line.size() || !closedConnection(failure))
        return;
    KYV_LOG(LOG_INFO, "Core closed the socket, resetting socket");
    if (m_socket != LoopbackSocket::kInvalid)
        closeSocket();
}

// Does nothing before start(). It takes m_mutex, so calling it from the connection callback, which
// runs under that mutex, would deadlock.
void KYVSocket::finalize()
{
    if (!m_started)
        return;
    KYV_LOG(LOG_DEBUG, "Finalizing notification watcher.");
    m_stop = true;
    std::lock_guard lock(m_mutex);
    if (m_socket != LoopbackSocket::kInvalid)
        closeSocket();
    // Without a connection closeSocket() did not run, and this byte is what ends the thread's
    // unlimited wait.
    wakeWatcher();
}

void KYVSocket::join()
{
    // The record callback runs on this thread, and a thread cannot join itself. A second call
    // finds nothing to join.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

// One receive may hold several records or a piece of one. If "abc", the two end bytes and "de"
// arrive, the callback gets "abc" with its line break, begin moves from 0 to 5 and "de" waits for
// the next call. Runs on the notification thread without m_mutex.
void KYVSocket::deliverRecords(const char* data, size_t size)
{
    m_pending.append(data, size);
    size_t begin = 0;
    for (;;) {
        const auto end = std::search(m_pending.begin() + long(begin), m_pending.end(), std::begin(kRecordEnd),
                                     std::end(kRecordEnd));
        if (end == m_pending.end())
            break;
        // The record with its line break; the zero byte ends the text.
        const std::string record(m_pending.begin() + long(begin), end + 1);
        begin = size_t(end - m_pending.begin()) + sizeof kRecordEnd;
        // Once the stop is set no further record reaches the owner, even if more are complete.
        if (m_stop)
            return;
        // The text lives only as long as this call; a callback that needs it later must copy it.
        if (m_callback)
            m_callback(m_user, record.c_str());
    }
    m_pending.erase(0, begin);
    // Complete records are already removed, so the limit applies to the unfinished one alone.
    if (m_pending.size() > kMaxRecord) {
        KYV_LOG(LOG_ERROR, "Notification from core without an end after " + std::to_string(m_pending.size()) + " bytes, dropping it");
        m_pending.clear();
    }
}

void KYVSocket::watchNotifications()
{
    KYV_LOG(LOG_INFO, "Starting core notification thread.");
    std::vector<char> buffer(kReceiveSize + 1);
    uint64_t connection = 0;
    const bool wakes = m_wakeRead != LoopbackSocket::kInvalid;
    while (!m_stop) {
        // One copy serves the whole round. It is compared with m_socket under the lock later,
        // since the member can change during the wait.
        const int socket = m_socket;
        if (socket == LoopbackSocket::kInvalid && !wakes) {
            std::this_thread::sleep_for(kIdlePause);
            continue;
        }
        // Waited for outside the lock so that senders are not held up; the
        // receive itself happens under it, on the socket if it is still ours.
        // A new or closed connection and the stop wake the wait through the
        // pair, so that it needs no time limit.
        std::vector<LoopbackSocket::PollEntry> wait;
        if (socket != LoopbackSocket::kInvalid)
            wait.push_back({.socket = socket, .wantRead = true});
        if (wakes)
            wait.push_back({.socket = m_wakeRead, .wantRead = true});
        std::error_code pollError;
        if (LoopbackSocket::poll(wait, wakes ? -1 : kReceiveWaitMs, pollError) <= 0)
            continue;
        if (wakes && wait.back().readable) {
            char drained[64];
            std::error_code ignored;
            // Emptied completely, so several wake-ups count as one and the next poll does not
            // return for an old byte.
            while (LoopbackSocket::receive(m_wakeRead, drained, sizeof drained, false, ignored) > 0) {
            }
        }
        // The socket is the first entry only if there is one; otherwise front() is the wake pair,
        // hence the order of the tests. A failed socket goes on to the receive, which gives the
        // error code.
        if (socket == LoopbackSocket::kInvalid || (!wait.front().readable && !wait.front().failed))
            continue;
        std::unique_lock lock(m_mutex);
        // Another thread closed or replaced the connection between the poll and the lock, so the
        // poll's answer no longer applies.
        if (m_socket != socket) {
            lock.unlock();
            std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        // What was left of a record belongs to the connection that ended.
        if (connection != m_connection) {
            connection = m_connection;
            m_pending.clear();
        }
        std::error_code error;
        const int64_t received = LoopbackSocket::receive(socket, buffer.data(), kReceiveSize, false, error);
        if (received > 0) {
            // Released before the callback runs, so that it can send commands without deadlock.
            lock.unlock();
            if (m_stop)
                break;
            deliverRecords(buffer.data(), size_t(received));
            continue;
        }
        // Zero bytes means that the core ended the connection in order. This thread just closes
        // its side; the next ensureConnected() or sendText() connects again.
        if (received == 0) {
            KYV_LOG(LOG_INFO, "Core closed socket, reconnecting");
            closeSocket();
            continue;
        }
        const int code = LoopbackSocket::winsockError(error);
        if (closedConnection(code)) {
            KYV_LOG(LOG_ERROR, "Notification processing recv function has failed, error code: " + std::to_string(code) + " closing socket");
            closeSocket();
            continue;
        }
        lock.unlock();
        // Would-block is an ordinary answer and stays out of the log. Neither it nor the other
        // codes that get here close the socket.
        if (code != LoopbackSocket::kWouldBlock)
            KYV_LOG(LOG_TRACE, "Notification processing recv function has failed, error code: " + std::to_string(code) + " doing nothing...");
        std::this_thread::sleep_for(kIdlePause);
    }
    KYV_LOG(LOG_DEBUG, "Notification watching thread has finished.");
}

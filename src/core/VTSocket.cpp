/*
 * Serves command clients over TCP on the loopback address. The constructor opens the listening
 * socket and starts a command thread, which polls, admits clients, reads their commands and hands
 * complete lines to the callback. Other threads may send through sendToGui and sendToAll. m_mutex
 * guards the client table and the GUI socket between the two sides; a sender never closes a failed
 * client but marks it broken and leaves the closing to the command thread. The port in use is
 * published in the settings once the socket listens and is withdrawn by cleanup.
 */
#include "core/VTSocket.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/TryLock.h"
#include "corelib/VTSettings.h"
#include "platform/SimInstall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

using kyv::platform::LoopbackPeer;
using kyv::platform::PeerProcess;

namespace {

constexpr int kLockRetryMs = 100;
// Also bounds how long an idle command thread takes to notice m_stop.
constexpr int kPollTimeoutMs = 50;
constexpr int kSendWaitMs = 100;
// Counts failures in a row, as any progress resets the count. The 21st gives up, which is about
// 2.1 seconds when each wait lasts its full 100 ms.
constexpr int kMaxSendFailures = 20;
constexpr int kListenBacklog = 5;
constexpr int kHighestPort = 65535;
constexpr const char* kCommandThreadGone = "SOCKET: processSocketCommands thread has finished.";
constexpr const char* kSenderGone = "SOCKET: Command proc thread has finished.";

} // namespace

// A constructor that throws gets no destructor call, so each failure path closes the listening
// socket itself.
VTSocket::VTSocket(Callback callback) : m_callback(std::move(callback))
{
    if (init() != 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Unable to open socket for incoming connection. Failing");
        closeListenSocket();
        throw std::runtime_error("Unable to open socket for incoming connection. Failing");
    }
    try {
        m_thread = std::thread(&VTSocket::processSocketCommands, this);
    } catch (...) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not create thread for command manager.");
        closeListenSocket();
        throw;
    }
}

VTSocket::~VTSocket()
{
    cleanup();
}

int VTSocket::init()
{
    KYV_LOG(LOG_DEBUG, "SOCKET: Initializing command manager.");
    return openListenSocket();
}

// Reads the leading digits only: "8080abc" gives 8080, while an empty text, "abc" and "70000" give
// the default. The range test before each multiplication keeps the value at 655359 or below, so
// long digit strings cannot overflow.
int VTSocket::startPort(const std::string& setting)
{
    long port = 0;
    for (char c : setting) {
        if (c < '0' || c > '9' || port > kHighestPort)
            break;
        port = port * 10 + (c - '0');
    }
    // A port no bind could take would leave the core without its socket.
    if (port == 0 || port > kHighestPort)
        return kDefaultPort;
    return int(port);
}

// Runs at construction and again on the command thread when the listener breaks. Returns 0 with a
// listening socket, or -1 with m_listenSocket reset to -1.
int VTSocket::openListenSocket()
{
    m_listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not create socket for frontend.");
        return -1;
    }
    // Without address reuse no other socket can take the port beside ours.
    const int off = 0;
    if (::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Setting socket option has failed.");
        closeListenSocket();
        return -1;
    }
    // A client may vanish between the poll and the accept; a blocking accept would then hold up
    // the command thread and every other client.
    const int flags = ::fcntl(m_listenSocket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(m_listenSocket, F_SETFL, flags | O_NONBLOCK) != 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not set socket with non-blocking mode.");
        closeListenSocket();
        return -1;
    }

    int port = startPort(VTSettings::getSetting("winStartPort"));
    m_port = port;
    for (;;) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        if (::bind(m_listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        // errno is saved first because logging may change it. Only a port in use leads to the next
        // one; any other error would not go away by counting up. The search ends at 65535, since
        // one more would wrap to 0 in the 16-bit port field.
        const int error = errno;
        if (error != EADDRINUSE) {
            KYV_LOG(LOG_ERROR, "SOCKET: Unable to bind to port " + std::to_string(port) + ", error " + std::to_string(error));
            closeListenSocket();
            return -1;
        }
        KYV_LOG(LOG_WARN, "SOCKET: Unable to bind to port " + std::to_string(port) + " trying next port");
        if (port == kHighestPort) {
            KYV_LOG(LOG_ERROR, "SOCKET: No free port up to " + std::to_string(kHighestPort));
            closeListenSocket();
            return -1;
        }
        m_port = ++port;
    }

    if (::listen(m_listenSocket, kListenBacklog) != 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not listen on local port '" + std::to_string(port) + "'.");
        closeListenSocket();
        return -1;
    }
    KYV_LOG(LOG_INFO, "SOCKET: Able to bind and listen on port " + std::to_string(port));
    // Saved only after listen() succeeded, so whoever reads the value finds a port that takes
    // connections.
    VTSettings::saveSetting("winCoreListPort", std::to_string(port));
    return 0;
}

// The reset to -1 makes a second call harmless: a failed openListenSocket closes the socket and
// the constructor then calls this again.
void VTSocket::closeListenSocket()
{
    if (m_listenSocket >= 0)
        ::close(m_listenSocket);
    m_listenSocket = -1;
}

// On true the mutex is held and the caller must take it over with a lock_guard and
// std::adopt_lock, or it stays locked. On false it is not held and the shared state must not be
// touched. Waiting ends once m_stop is set, so cleanup can join a command thread that is waiting
// here.
bool VTSocket::lock(const char* givingUpLine)
{
    try {
        if (tryLockUntilStopped(kLockRetryMs, [this] { return m_stop.load(); }, m_mutex))
            return true;
        KYV_LOG(LOG_DEBUG, givingUpLine);
    } catch (...) {
        KYV_LOG(LOG_DEBUG, "SOCKET: caught exception attempting to lock socket mutex.");
    }
    return false;
}

// Body of the command thread. Each round polls a fresh list, because clients come and go between
// rounds. An empty list means that the lock was given up, as the listener is otherwise always in
// it. A failed poll or a listener that cannot be reopened ends the whole process.
void VTSocket::processSocketCommands()
{
    KYV_LOG(LOG_DEBUG, "SOCKET: Starting core command proc.");
    if (!clearSockets())
        return;
    for (;;) {
        std::vector<pollfd> entries = getPollFds(POLLIN);
        if (entries.empty())
            return;
        const int ready = ::poll(entries.data(), entries.size(), kPollTimeoutMs);
        if (ready < 0 && errno != EINTR) {
            KYV_LOG(LOG_ERROR, "SOCKET: Command processing poll call has failed. Quitting");
            std::exit(-1);
        }
        for (int i = 0; ready > 0 && i < int(entries.size()); ++i) {
            const pollfd& entry = entries[size_t(i)];
            const bool readable = entry.revents & POLLIN;
            const bool listener = i == 0;
            // A hang-up with data still waiting counts as readable, so the last commands are read
            // before the socket is removed.
            if (!readable && (entry.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                if (!listener) {
                    KYV_LOG(LOG_ERROR, "SOCKET: Error reading client socket.");
                    removeSocket(entry.fd);
                    continue;
                }
                KYV_LOG(LOG_ERROR, "SOCKET: Error accepting incoming connection. Trying to reopen socket.");
                closeListenSocket();
                if (init() != 0) {
                    KYV_LOG(LOG_ERROR, "SOCKET: Unable to open socket to listen for incoming connections. Quitting.");
                    std::exit(-1);
                }
                // The list still holds the old listener's descriptor, so the round ends and the
                // next one polls the new socket.
                break;
            }
            if (!readable)
                continue;
            if (listener)
                acceptClient();
            else if (!serviceClient(entry.fd))
                break;   // the dispatcher ran; the others wait for the next poll
        }
        if (m_stop) {
            KYV_LOG(LOG_DEBUG, "SOCKET: Command proc thread has finished.");
            return;
        }
    }
}

// Administrators pass whatever program they run. For others the image must lie below the program
// folder, compared without regard to case as Windows paths are. The added backslash keeps out a
// sibling folder whose name merely begins the same, and the size test demands something after the
// folder.
bool VTSocket::isTrustedPeer(const PeerProcess& peer)
{
    if (peer.administrator)
        return true;
    const std::string folder = std::string(kyv::platform::SimInstall::kProgramFolder) + "\\";
    return peer.image.size() > folder.size() && ::strncasecmp(peer.image.c_str(), folder.c_str(), folder.size()) == 0;
}

// The owner of the other end is checked before the socket enters the client table, so a refused
// client is neither read nor sent anything. Until addSocket succeeds the socket belongs to this
// method, which closes it on each refusal.
void VTSocket::acceptClient()
{
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here.
    const int socket = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        // Keep serving the clients already admitted; pause so that a lasting
        // failure (no descriptors left) does not spin.
        KYV_LOG(LOG_WARN, "SOCKET: Failed accepting connection");
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
        return;
    }
    // Commands reach a SYSTEM service: only the product's own programs and
    // administrators may send them.
    const std::optional<PeerProcess> peer = LoopbackPeer::ownerOfRemoteEnd(socket);
    if (!peer || !isTrustedPeer(*peer)) {
        KYV_LOG(LOG_WARN, "SOCKET: Refused connection from process "
                              + (peer ? std::to_string(peer->pid) + " (" + peer->image + ")" : std::string("unknown"))
                              + ": neither a product program nor an administrator");
        ::close(socket);
        return;
    }
    if (addSocket(socket)) {
        KYV_LOG(LOG_INFO, "SOCKET: Accepted connection");
    } else {
        KYV_LOG(LOG_WARN, "SOCKET: Failed adding accepted connection");
        ::close(socket);
    }
}

// On true the table owns the socket; on false the caller still does and must close it.
bool VTSocket::addSocket(int socket)
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    m_clients[socket] = Client{};
    if (m_port >= 0) {
        // Messages are short, and without this option the system may hold them back to join them
        // with later ones. A failure costs only speed, so the client is kept.
        const int on = 1;
        if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            KYV_LOG(LOG_WARN, "SOCKET: Failed to set socket option with TCP_NODELAY(errno: " + std::to_string(errno) + ")");
    }
    return true;
}

// Finds the client's kind from its first byte, which is only peeked at, so that a client without a
// greeting loses nothing of its first command. True means that the kind is known and reading may
// go on. When no byte has arrived yet the kind stays pending and a later poll tries again.
bool VTSocket::readGreeting(int socket)
{
    uint8_t first = 0;
    const ssize_t peeked = ::recv(socket, &first, 1, MSG_PEEK);
    if (peeked == 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Command proc socket has shutdown");
        removeSocket(socket);
        return false;
    }
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    Client& client = m_clients[socket];
    if (peeked < 0) {
        client.kind = Kind::Service;   // no kind: it hears only what goes to every client
        return false;
    }
    if (first == kServiceGreeting || first == kGuiGreeting) {
        ::recv(socket, &first, 1, 0);
        client.kind = first == kGuiGreeting ? Kind::Gui : Kind::Service;
        if (client.kind == Kind::Gui)
            m_guiSocket = socket;
    } else {
        client.kind = Kind::Older;   // its byte is the start of its first command
        // From here on sendToGui reaches every client, since an older one does not say whether it
        // is the GUI. Removing that client does not reset the flag.
        m_broadcast = true;
    }
    return true;
}

// Returns false only after a dispatch, which tells the loop to poll anew; true lets it go on to
// the next client, even when this one was removed.
bool VTSocket::serviceClient(int socket)
{
    Kind kind = Kind::Pending;
    {
        if (!lock(kCommandThreadGone))
            return true;
        std::lock_guard guard(m_mutex, std::adopt_lock);
        const auto client = m_clients.find(socket);
        if (client == m_clients.end())
            return true;
        kind = client->second.kind;
    }
    if (kind == Kind::Pending && !readGreeting(socket))
        return true;

    char buffer[kReceiveSize + 1] = {};
    // A client that has sent only its greeting has nothing left here; recv then fails with EAGAIN,
    // which is no error.
    const ssize_t received = ::recv(socket, buffer, kReceiveSize, 0);
    if (received > 0) {
        dispatch(socket, buffer, size_t(received));
        return false;
    }
    if (received == 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Command proc socket has shutdown");
        removeSocket(socket);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        KYV_LOG(LOG_ERROR, "SOCKET: Command proc recv function has failed, error code: " + std::to_string(errno));
    }
    return true;
}

// Collects the input per client and hands on whole lines, several in one call if they came
// together. After "a\nb" the callback gets "a\n" and "b" is kept; a following "c\n" then delivers
// "bc\n". The mutex is released before the callback runs, so that the callback can send replies
// and other threads are not held up by it.
void VTSocket::dispatch(int socket, const char* data, size_t size)
{
    size = ::strnlen(data, size);   // a block ends at its first zero byte
    std::string lines;
    {
        if (!lock(kCommandThreadGone))
            return;
        std::lock_guard guard(m_mutex, std::adopt_lock);
        std::string& partial = m_clients[socket].partial;
        partial.append(data, size);
        // A command split over two receives waits for its line break; a
        // "line" longer than one receive without one is handed on as it is.
        const size_t lastBreak = partial.rfind('\n');
        if (lastBreak != std::string::npos) {
            lines = partial.substr(0, lastBreak + 1);
            partial.erase(0, lastBreak + 1);
        } else if (partial.size() > kReceiveSize) {
            lines.swap(partial);
        }
    }
    if (lines.empty())
        return;
    // An exception leaving the thread function would terminate the process, so one failing command
    // is only logged.
    try {
        m_callback(lines.c_str());
    } catch (const std::exception& error) {
        KYV_LOG(LOG_ERROR, std::string("Command callback threw an exception: ") + error.what());
    } catch (...) {
        KYV_LOG(LOG_ERROR, "Command callback threw an exception: unknown");
    }
}

// The entry goes before the descriptor is closed, both under the lock. The system may give the
// number to a new connection at once, and a sender must not find the old entry under it.
bool VTSocket::removeSocket(int socket)
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    m_clients.erase(socket);
    if (m_guiSocket == socket)
        m_guiSocket = -1;
    KYV_LOG(LOG_DEBUG, "closing socket");
    ::close(socket);
    KYV_LOG(LOG_DEBUG, "socket closed");
    return true;
}

// The listener has to stay first: processSocketCommands recognises it by index 0. The list is a
// copy, so the poll runs without the lock and senders can work meanwhile.
std::vector<pollfd> VTSocket::getPollFds(short events)
{
    std::vector<pollfd> entries;
    if (!lock(kCommandThreadGone))
        return entries;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    entries.push_back({m_listenSocket, events, 0});
    for (const auto& [socket, client] : m_clients)
        entries.push_back({socket, events, 0});
    return entries;
}

bool VTSocket::clearSockets()
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    for (const auto& [socket, client] : m_clients)
        ::close(socket);
    m_clients.clear();
    m_guiSocket = -1;
    return true;
}

// The caller must hold m_mutex. The entry stays in the table, so its descriptor number is not
// reused; the command thread then reads the end of the stream and calls removeSocket.
void VTSocket::markBroken(int socket)
{
    // Closing is left to the command thread, which may be polling this
    // descriptor; shutting it down makes that poll report the end.
    auto client = m_clients.find(socket);
    if (client == m_clients.end() || client->second.broken)
        return;
    client->second.broken = true;
    ::shutdown(socket, SHUT_RDWR);
}

// The broadcast case comes before the lock because sendToAll takes the mutex itself. Without a
// connected GUI the text is dropped and the result is false.
bool VTSocket::sendToGui(const std::string& text)
{
    if (m_broadcast)
        return sendToAll(text);
    if (!lock(kSenderGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    if (m_guiSocket < 0)
        return false;
    if (sendToSocket(m_guiSocket, text))
        return true;
    KYV_LOG(LOG_ERROR, "SOCKET: failed to send to GUI socket");
    return false;
}

// True means that at least one client took the whole message; with no clients it is false.
bool VTSocket::sendToAll(const std::string& text)
{
    if (!lock(kSenderGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    bool anySent = false;
    for (const auto& [socket, client] : m_clients) {
        if (client.broken)
            continue;
        if (sendToSocket(socket, text)) {
            anySent = true;
        } else {
            KYV_LOG(LOG_INFO, "SOCKET: failed to send to socket " + std::to_string(socket));
            // Marks even a client that took no byte, which sendToSocket alone leaves usable.
            // Nothing is erased, so the loop over the table stays valid.
            markBroken(socket);
        }
    }
    return anySent;
}

// The caller must hold m_mutex, and it stays held through the waits, so a slow client delays the
// others. Each message ends with a line break and a zero byte: "ok" goes out as four bytes. True
// means that the system accepted all of them, not that the client has read them.
bool VTSocket::sendToSocket(int socket, const std::string& text)
{
    const auto client = m_clients.find(socket);
    if (client == m_clients.end() || socket == m_listenSocket || client->second.broken)
        return false;
    std::string message = text;
    message += '\n';
    message += '\0';

    size_t offset = 0;
    int failures = 0;
    // A message given up half-way would run into the next one; that client
    // cannot be served any more.
    const auto giveUp = [&] {
        // With no byte sent the stream is still at a message boundary, so the client can take a
        // later message.
        if (offset > 0)
            markBroken(socket);
        return false;
    };
    while (offset < message.size()) {
        // MSG_NOSIGNAL turns a closed connection into EPIPE; otherwise SIGPIPE could end the
        // process.
        const ssize_t sent = ::send(socket, message.data() + offset, message.size() - offset, MSG_NOSIGNAL);
        if (sent > 0) {
            offset += size_t(sent);
            failures = 0;
            continue;
        }
        const int error = sent < 0 ? errno : EAGAIN;
        // Notifications may carry secrets (the home policy's uninstall key):
        // the log names their size only.
        KYV_LOG(LOG_ERROR, "SOCKET: Error sending data of " + std::to_string(text.size()) + " bytes to socket: "
                               + std::to_string(sent) + " errno: " + std::to_string(error));
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd entry{socket, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, kSendWaitMs);
            if (ready < 0) {
                KYV_LOG(LOG_ERROR, "SOCKET: Send to socket in error state. " + std::to_string(errno));
                return giveUp();
            }
            if (ready == 0)
                KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, trying again");
            KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, increasing failure count");
            // Counted even when the poll found room, so only a send that moves bytes clears the
            // count.
            ++failures;
            if (isExiting()) {
                KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, system shutdown, giving up");
                return giveUp();
            }
            if (failures > kMaxSendFailures) {
                KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, exceeded maximum failures, giving up");
                return giveUp();
            }
            continue;
        }
        if (error == ENETRESET || error == ECONNABORTED || error == ECONNRESET)
            KYV_LOG(LOG_ERROR, "SOCKET: socket reset, giving up");
        else if (error != EPIPE)
            KYV_LOG(LOG_ERROR, "SOCKET: Send to socket failed. " + std::to_string(error));
        // A connection that failed this way cannot carry another message.
        markBroken(socket);
        return false;
    }
    return true;
}

// Later calls do nothing, so the destructor may follow an explicit call. m_stop is set before the
// join, as it is what ends the thread's loop and its waits for the lock. The sockets are closed
// after the join, when the thread no longer polls them.
void VTSocket::cleanup()
{
    if (m_cleanedUp)
        return;
    m_cleanedUp = true;
    m_stop = true;
    if (m_thread.joinable()) {
        // A thread cannot join itself, which would happen when the callback leads here, so it is
        // detached instead.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    KYV_LOG(LOG_DEBUG, "SOCKET: Shutting down socket");
    closeListenSocket();
    {
        // Locks directly, because lock() gives up once m_stop is set and the clients would stay
        // open.
        std::lock_guard guard(m_mutex);
        for (const auto& [socket, client] : m_clients)
            ::close(socket);
        m_clients.clear();
        m_guiSocket = -1;
    }
    // Clients read a missing value as a core that is not listening.
    VTSettings::deleteSetting("winCoreListPort");
    KYV_LOG(LOG_DEBUG, "VTSocket::cleanup: done");
}

/*
 * Receives text commands over a loopback TCP port, hands them to a callback with a way to learn
 * the sender's rights, and sends text back to the GUI client or to all clients. One command thread
 * polls, accepts, receives, runs the callback and closes clients; the constructor starts it once
 * the wake pair and the listening socket are open. The client table and the GUI socket are shared
 * with sending threads under m_mutex. A sender that finds a dead connection marks it broken and
 * wakes the command thread. Clean-up stops and joins that thread before it closes any socket.
 */
#include "core/server/VTSocket.h"

#include "common/CommandSocketPeer.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

using kyv::platform::LoopbackPeer;
using kyv::platform::LoopbackSocket;
using kyv::platform::PeerProcess;

namespace {

constexpr int kLockRetryMs = 100;
constexpr int kSendWaitMs = 100;
// Failures in a row that one message may meet: the 21st gives up. With waits of 100 ms that is
// about 2.1 seconds without progress, since each byte accepted sets the count back to 0.
constexpr int kMaxSendFailures = 20;
constexpr int kHighestPort = 65535;
constexpr const char* kCommandThreadGone = "SOCKET: processSocketCommands thread has finished.";
constexpr const char* kSenderGone = "SOCKET: Command proc thread has finished.";

// Read once by each constructor, so a change reaches only the VTSocket objects built after it.
std::atomic<int64_t> g_greetingLimitMs{VTSocket::kGreetingLimit.count()};
std::mutex g_logClockMutex;
// Empty means the real clock. The mutex is needed because a function object cannot be copied while
// another thread assigns it.
ClientLogBudget::Now g_logClock;

std::string describe(const PeerProcess& peer)
{
    return "process " + std::to_string(peer.pid) + " (" + (peer.image.empty() ? "unknown image" : peer.image) + ") running as " + (peer.account.empty() ? "an unknown account" : peer.account);
}

// Gives nothing for 0, so the log line stays bare; 3 gives " (3 more since the last such line)".
std::string skippedText(uint64_t skipped)
{
    return skipped ? " (" + std::to_string(skipped) + " more since the last such line)" : std::string();
}

} // namespace

void VTSocket::setGreetingLimit(std::chrono::milliseconds limit)
{
    g_greetingLimitMs = limit.count();
}

void VTSocket::setLogClock(ClientLogBudget::Now now)
{
    std::lock_guard lock(g_logClockMutex);
    g_logClock = std::move(now);
}

// The thread starts last because it uses the clock, the limit and the sockets set up before it. A
// constructor that throws gets no destructor call, so each failure path has to close by hand what
// was opened up to that point.
VTSocket::VTSocket(Callback callback)
    : m_callback(std::move(callback)), m_greetingLimit(std::chrono::milliseconds(g_greetingLimitMs.load()))
{
    {
        std::lock_guard lock(g_logClockMutex);
        m_logClock = g_logClock ? g_logClock : ClientLogBudget::Now([] { return ClientLogBudget::Clock::now(); });
    }
    if (!LoopbackSocket::wakePair(m_wakeRead, m_wakeWrite)) {
        KYV_LOG(LOG_ERROR, "SOCKET: Unable to open socket for incoming connection. Failing");
        throw std::runtime_error("Unable to open socket for incoming connection. Failing");
    }
    if (init() != 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Unable to open socket for incoming connection. Failing");
        closeListenSocket();
        LoopbackSocket::close(m_wakeRead);
        LoopbackSocket::close(m_wakeWrite);
        throw std::runtime_error("Unable to open socket for incoming connection. Failing");
    }
    try {
        m_thread = std::thread(&VTSocket::processSocketCommands, this);
    } catch (...) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not create thread for command manager.");
        closeListenSocket();
        LoopbackSocket::close(m_wakeRead);
        LoopbackSocket::close(m_wakeWrite);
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

// Reads the leading digits and ignores what follows: "8080x" gives 8080, while "", "x80" and "0"
// give the default. Digits stop being taken once the value is above 65535, so the largest value
// ever computed is 655359 and a long digit string cannot overflow; "70000" ends as the default.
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

// Returns 0 with m_listenSocket listening, or -1 with it closed again. It also runs when the
// listener has failed, and then starts over from the configured port, so the port in use may
// change during the life of the object.
int VTSocket::openListenSocket()
{
    m_listenSocket = LoopbackSocket::create();
    if (m_listenSocket == LoopbackSocket::kInvalid) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not create socket for frontend.");
        return -1;
    }
    // Without address reuse no other socket can take the port beside ours.
    if (!LoopbackSocket::setExclusiveAddress(m_listenSocket)) {
        KYV_LOG(LOG_ERROR, "SOCKET: Setting socket option has failed.");
        closeListenSocket();
        return -1;
    }
    // A connection can vanish between the poll that reports it and the accept. A blocking accept
    // would then hold up the command thread and with it all clients.
    if (!LoopbackSocket::setNonBlocking(m_listenSocket)) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not set socket with non-blocking mode.");
        closeListenSocket();
        return -1;
    }

    int port = startPort(VTSettings::getSetting("winStartPort"));
    m_port = port;
    // Only a port in use leads to the next one; another bind error would not go away by counting
    // up. With a start port of 5000 and both 5000 and 5001 taken, the loop ends bound to 5002. The
    // test against the highest port comes before the increment, so 65536 is never tried.
    for (;;) {
        const std::error_code error = LoopbackSocket::bindLoopback(m_listenSocket, port);
        if (!error)
            break;
        if (error != std::errc::address_in_use) {
            KYV_LOG(LOG_ERROR, "SOCKET: Unable to bind to port " + std::to_string(port) + ", error " + std::to_string(error.value()));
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

    if (!LoopbackSocket::listen(m_listenSocket, kListenBacklog)) {
        KYV_LOG(LOG_ERROR, "SOCKET: Could not listen on local port '" + std::to_string(port) + "'.");
        closeListenSocket();
        return -1;
    }
    KYV_LOG(LOG_INFO, "SOCKET: Able to bind and listen on port " + std::to_string(port));
    // Saved only once the socket listens, so that a client that reads the setting finds a port it
    // can connect to.
    VTSettings::saveSetting("winCoreListPort", std::to_string(port));
    return 0;
}

// Can be called repeatedly: the invalid mark keeps a second call from closing a descriptor number
// that may by then belong to something else.
void VTSocket::closeListenSocket()
{
    if (m_listenSocket != LoopbackSocket::kInvalid)
        LoopbackSocket::close(m_listenSocket);
    m_listenSocket = LoopbackSocket::kInvalid;
}

// Returns true with m_mutex held; the caller must take it over with a guard built with
// std::adopt_lock, or it stays locked. False means the object is stopping or locking threw, and
// the caller must leave the shared state alone. A free mutex is still granted after the stop,
// because the first try comes before the stop is looked at.
bool VTSocket::lock(const char* givingUpLine)
{
    try {
        // A timed wait wakes as soon as the holder lets go (a sleep between
        // tries kept every sender behind another one for the whole period);
        // the stop is looked at between the waits.
        if (m_mutex.try_lock())
            return true;
        while (!m_stop) {
            if (m_mutex.try_lock_for(std::chrono::milliseconds(kLockRetryMs)))
                return true;
        }
        KYV_LOG(LOG_DEBUG, givingUpLine);
    } catch (...) {
        KYV_LOG(LOG_DEBUG, "SOCKET: caught exception attempting to lock socket mutex.");
    }
    return false;
}

// Body of the command thread. Each pass builds the poll list anew, waits, serves what is ready and
// then works out how long the next wait may last. It returns on a stop or when the mutex is given
// up, and ends the whole process when polling fails or the listener cannot be reopened.
void VTSocket::processSocketCommands()
{
    KYV_LOG(LOG_DEBUG, "SOCKET: Starting core command proc.");
    if (!clearSockets())
        return;
    // The wait ends only for news: a client, the wake pair (stop, a broken
    // client), or the next greeting that falls due.
    int timeoutMs = -1;
    for (;;) {
        std::vector<LoopbackSocket::PollEntry> entries = getPollFds();
        if (entries.empty())
            return;
        std::error_code pollError;
        const int ready = LoopbackSocket::poll(entries, timeoutMs, pollError);
        if (ready < 0 && pollError != std::errc::interrupted) {
            KYV_LOG(LOG_ERROR, "SOCKET: Command processing poll call has failed. Quitting");
            std::exit(-1);
        }
        // Emptied before the stop is tested, as a byte left in the pair would make the next poll
        // return at once. Stop and broken clients share this one signal; a broken client shows up
        // through its own entry.
        if (entries[0].readable)
            drainWake();
        if (m_stop)
            break;
        // Every readable client gets one receive per pass, so that one that
        // streams cannot hold off the others.
        for (size_t i = 1; ready > 0 && i < entries.size(); ++i) {
            const LoopbackSocket::PollEntry& entry = entries[i];
            const bool listener = i == 1;
            // Readable wins over failed: a client that sent a command and then hung up still has
            // its bytes read, and the end is noticed by a later receive.
            if (!entry.readable && entry.failed) {
                if (!listener) {
                    KYV_LOG(LOG_ERROR, "SOCKET: Error reading client socket.");
                    removeSocket(entry.socket);
                    continue;
                }
                KYV_LOG(LOG_ERROR, "SOCKET: Error accepting incoming connection. Trying to reopen socket.");
                closeListenSocket();
                if (init() != 0) {
                    KYV_LOG(LOG_ERROR, "SOCKET: Unable to open socket to listen for incoming connections. Quitting.");
                    std::exit(-1);
                }
                // The poll list still holds the old listening descriptor, so the pass ends here.
                // Clients not yet served stay readable and come up in the next poll.
                break;
            }
            if (!entry.readable)
                continue;
            if (!listener) {
                // Accepting a client earlier in this pass may have closed this one to make room.
                // serviceClient looks the socket up again and returns if it is gone.
                serviceClient(entry.socket);
            } else if (const int admitted = acceptClient(); admitted >= 0) {
                // What it sent with its connect is served now, not a poll later.
                serviceClient(admitted);
            }
            if (m_stop)
                break;
        }
        // Runs after the reads, so a greeting that arrived in this pass counts before its sender
        // is judged silent.
        timeoutMs = expireSilentClients();
        if (m_stop)
            break;
    }
    KYV_LOG(LOG_DEBUG, "SOCKET: Command proc thread has finished.");
}

void VTSocket::wake()
{
    const char byte = 1;
    std::error_code ignored;
    // A full pair already holds a wake-up; nothing is lost.
    LoopbackSocket::send(m_wakeWrite, &byte, 1, ignored);
}

// Reads until nothing is left, so any number of wake-ups costs a single pass.
void VTSocket::drainWake()
{
    char bytes[64];
    std::error_code ignored;
    while (LoopbackSocket::receive(m_wakeRead, bytes, sizeof bytes, false, ignored) > 0)
        ;
}

// Closes the clients whose greeting is overdue and returns the poll timeout in milliseconds until
// the next one falls due, or -1 to wait without limit when no client is pending. With a limit of
// 5000 ms, a client accepted 3200 ms ago gives 1800.
int VTSocket::expireSilentClients()
{
    if (!lock(kCommandThreadGone))
        return -1;
    // Collected first and removed after the mutex is released: removeSocket takes the mutex itself
    // and erases from the map that is being walked here.
    std::vector<int> overdue;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> next;
    {
        std::lock_guard guard(m_mutex, std::adopt_lock);
        for (const auto& [socket, client] : m_clients) {
            if (client.kind != Kind::Pending)
                continue;
            const auto left = client.accepted + m_greetingLimit - now;
            if (left <= std::chrono::steady_clock::duration::zero())
                overdue.push_back(socket);
            else if (!next || left < *next)
                next = left;
        }
    }
    for (int socket : overdue) {
        uint64_t skipped = 0;
        if (m_refusedLog.admit(now, skipped))
            KYV_LOG(LOG_WARN, "SOCKET: Closing a client that did not greet within " + std::to_string(m_greetingLimit.count()) + " ms" + skippedText(skipped));
        removeSocket(socket);
    }
    if (!next)
        return -1;
    // Rounded up, so that the next pass finds the greeting due.
    return int(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
}

bool VTSocket::isTrustedPeer(const PeerProcess& peer)
{
    return CommandSocket::isTrustedPeer(peer);
}

// A connection can be held by several processes, and the weakest one decides: both flags survive
// only if each holder passes its test. The name kept is that of a holder that failed. One that
// failed the peer test is not overwritten by one that merely is no administrator, so the refusal
// line names the process that caused it.
CommandSender::Rights VTSocket::senderOf(const std::vector<PeerProcess>& holders)
{
    CommandSender::Rights sender;
    if (holders.empty()) {
        sender.who = "an unknown process";
        return sender;
    }
    sender.trusted = true;
    sender.privileged = true;
    for (const PeerProcess& holder : holders) {
        if (!isTrustedPeer(holder)) {
            sender.trusted = false;
            sender.who = describe(holder);
        }
        if (!holder.administrator) {
            sender.privileged = false;
            if (sender.trusted)
                sender.who = describe(holder);
        }
    }
    return sender;
}

// Returns the new socket only if it already has bytes waiting, which the caller then serves at
// once. -1 covers a refusal, a failure and also a client that was admitted but has sent nothing
// yet. A socket that does not get into the table is closed here.
int VTSocket::acceptClient()
{
    std::error_code acceptError;
    const int socket = LoopbackSocket::accept(m_listenSocket, acceptError);
    if (socket == LoopbackSocket::kInvalid) {
        if (acceptError == std::errc::resource_unavailable_try_again || acceptError == std::errc::operation_would_block
            || acceptError == std::errc::interrupted)
            return -1;
        // Keep serving the clients already admitted; pause so that a lasting
        // failure (no descriptors left) does not spin.
        KYV_LOG(LOG_WARN, "SOCKET: Failed accepting connection");
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
        return -1;
    }
    // Commands reach a SYSTEM service: only the product's own programs and
    // administrators may send them.
    auto peer = std::make_shared<LoopbackPeer>(socket);
    // Counted before the holders are looked up, so these bytes had arrived before the check and
    // its result can stand for them. Counted afterwards, the number could include bytes sent by a
    // process that got hold of the connection after the check.
    const int64_t queued = LoopbackSocket::pendingBytes(socket);
    const std::vector<PeerProcess> holders = peer->holdersOfRemoteEnd();
    const CommandSender::Rights sender = senderOf(holders);
    uint64_t skipped = 0;
    if (!sender.trusted) {
        if (m_refusedLog.admit(std::chrono::steady_clock::now(), skipped))
            KYV_LOG(LOG_WARN, "SOCKET: Refused connection from " + sender.who + ": neither a product program nor an administrator" + skippedText(skipped));
        LoopbackSocket::close(socket);
        return -1;
    }
    const std::string account = ordinaryAccountOf(holders);
    const std::string name = holders.empty() ? "an unknown process" : describe(holders.front());
    if (!makeRoom(name, account)) {
        LoopbackSocket::close(socket);
        return -1;
    }
    if (!addSocket(socket, account, name, std::move(peer), sender, queued)) {
        KYV_LOG(LOG_WARN, "SOCKET: Failed adding accepted connection");
        LoopbackSocket::close(socket);
        return -1;
    }
    KYV_LOG(LOG_INFO, "SOCKET: Accepted connection");
    return queued > 0 ? socket : -1;
}

// An empty result tells placeFor that the client does not count against the ordinary share. That
// is why a holder whose account could not be read gets a placeholder name instead; such clients
// then share one account's limit.
std::string VTSocket::ordinaryAccountOf(const std::vector<PeerProcess>& holders)
{
    for (const PeerProcess& holder : holders)
        if (!holder.administrator)
            return holder.account.empty() ? "an unknown account" : holder.account;
    return {};
}

// Decides from a snapshot of the table and changes nothing but the refusal text. The result is
// kFreePlace, kNoPlace, or the socket of a client to close first. The account limit is tested
// before the rest, so an account at its limit is refused even when places are free.
int VTSocket::placeFor(const std::vector<Seat>& seats, const std::string& account, std::string& refusal)
{
    const bool ordinary = !account.empty();
    size_t ofAccount = 0;
    size_t ofOrdinary = 0;
    for (const Seat& seat : seats) {
        if (seat.account.empty())
            continue;
        ++ofOrdinary;
        if (seat.account == account)
            ++ofAccount;
    }
    // Its own silent clients count too: an account cannot pass its share
    // by never greeting.
    if (ordinary && ofAccount >= kMaxPerAccount) {
        refusal = "its account holds " + std::to_string(ofAccount) + " connections";
        return kNoPlace;
    }
    // Ordinary accounts may not fill the table. Were kMaxClients 10 and kKeptForAdministrators 2,
    // the ninth ordinary client would find its share full, while an administrator could still take
    // the ninth and tenth places.
    const bool shareFull = ordinary && ofOrdinary >= kMaxClients - kKeptForAdministrators;
    if (seats.size() < kMaxClients && !shareFull)
        return kFreePlace;
    // A full share makes room only among the ordinary accounts' clients.
    const Seat* oldest = nullptr;
    // Only a client that has not greeted can be displaced. With the ordinary share full, closing
    // an administrator's client would not lower that share, so those seats are passed over.
    for (const Seat& seat : seats)
        if (!seat.greeted && (!shareFull || !seat.account.empty()) && (!oldest || seat.accepted < oldest->accepted))
            oldest = &seat;
    if (oldest)
        return oldest->socket;
    refusal = std::to_string(shareFull ? ofOrdinary : seats.size()) + " clients connected";
    return kNoPlace;
}

// True means that the caller may add one client. The mutex is held only for the snapshot and the
// decision, because removeSocket locks it again. The decision stays valid in between, since
// clients are added and erased on this same thread.
bool VTSocket::makeRoom(const std::string& name, const std::string& account)
{
    std::string refusal;
    int place = kNoPlace;
    {
        if (!lock(kCommandThreadGone))
            return false;
        std::lock_guard guard(m_mutex, std::adopt_lock);
        std::vector<Seat> seats;
        for (const auto& [socket, client] : m_clients)
            seats.push_back(Seat{socket, client.kind != Kind::Pending, client.account, client.accepted});
        place = placeFor(seats, account, refusal);
    }
    if (place == kFreePlace)
        return true;
    uint64_t skipped = 0;
    if (place == kNoPlace) {
        if (m_refusedLog.admit(std::chrono::steady_clock::now(), skipped))
            KYV_LOG(LOG_WARN, "SOCKET: Refused connection from " + name + ": " + refusal + skippedText(skipped));
        return false;
    }
    if (m_refusedLog.admit(std::chrono::steady_clock::now(), skipped))
        KYV_LOG(LOG_WARN, "SOCKET: Closing the oldest client that has not greeted to make room" + skippedText(skipped));
    return removeSocket(place);
}

bool VTSocket::addSocket(int socket, const std::string& account, const std::string& name,
                         std::shared_ptr<LoopbackPeer> peer, const CommandSender::Rights& checked,
                         int64_t checkedBytes)
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    Client& client = m_clients[socket];
    // Descriptor numbers are reused, so the entry is reset in full before it is filled; no kind,
    // rights or byte count may carry over to a new client.
    client = Client{};
    client.accepted = std::chrono::steady_clock::now();
    client.account = account;
    client.budget = std::make_unique<ClientLogBudget>(name, m_logClock);
    client.peer = std::move(peer);
    client.checked = checked;
    client.checkedBytes = checkedBytes;
    // Answers are short, and without this option TCP may hold them back to join them with later
    // data. A failure costs only time, so the client is kept.
    if (m_port >= 0) {
        std::error_code error;
        if (!LoopbackSocket::setNoDelay(socket, error))
            KYV_LOG(LOG_WARN, "SOCKET: Failed to set socket option with TCP_NODELAY(errno: " + std::to_string(error.value()) + ")");
    }
    return true;
}

// Settles the client's kind from its first byte and returns how many bytes belong to the greeting:
// 1 for a known greeting, 0 if the byte is already part of a command or the client is gone.
size_t VTSocket::takeGreeting(int socket, uint8_t first)
{
    if (!lock(kCommandThreadGone))
        return 0;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    const auto found = m_clients.find(socket);
    if (found == m_clients.end())
        return 0;
    Client& client = found->second;
    if (first != kServiceGreeting && first != kGuiGreeting) {
        client.kind = Kind::Older;   // its byte is the start of its first command
        // Such a client has not said whether it is a GUI, so from now on sendToGui sends to all
        // clients.
        m_broadcast = true;
        return 0;
    }
    // The greeting was among the bytes counted at accept, but dispatch sees only what follows it.
    // With 20 bytes counted, 19 remain for the commands; leaving 20 would let the old check cover
    // one later byte as well.
    if (client.checkedBytes > 0)
        --client.checkedBytes;
    client.kind = first == kGuiGreeting ? Kind::Gui : Kind::Service;
    // The latest GUI to greet gets the notifications. Its number lets newestGuiClient find the
    // next one in line when it leaves.
    if (client.kind == Kind::Gui) {
        client.guiOrder = ++m_guiGreetings;
        m_guiSocket = socket;
    }
    return 1;
}

// Does one receive for one client and passes on what came. The mutex is held only to read the
// kind, not during the receive or the callback, so that sending threads are not kept waiting by
// them.
void VTSocket::serviceClient(int socket)
{
    Kind kind = Kind::Pending;
    {
        if (!lock(kCommandThreadGone))
            return;
        std::lock_guard guard(m_mutex, std::adopt_lock);
        const auto client = m_clients.find(socket);
        if (client == m_clients.end())
            return;
        kind = client->second.kind;
    }

    // The greeting comes in the same receive as what follows it.
    char buffer[kReceiveSize + 1] = {};
    std::error_code error;
    const int64_t received = LoopbackSocket::receive(socket, buffer, kReceiveSize, false, error);
    if (received > 0) {
        const size_t greeting = kind == Kind::Pending ? takeGreeting(socket, uint8_t(buffer[0])) : 0;
        // A greeting that arrives alone leaves nothing to dispatch; the commands then come with a
        // later receive.
        if (size_t(received) > greeting)
            dispatch(socket, buffer + greeting, size_t(received) - greeting);
        return;
    }
    // Zero bytes mean that the connection has ended. A client that markBroken shut down is removed
    // through here as well.
    if (received == 0) {
        KYV_LOG(LOG_ERROR, "SOCKET: Command proc socket has shutdown");
        removeSocket(socket);
        return;
    }
    if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block)
        return;
    if (kind == Kind::Pending) {
        // No kind: it hears only what goes to every client.
        if (lock(kCommandThreadGone)) {
            std::lock_guard guard(m_mutex, std::adopt_lock);
            if (const auto found = m_clients.find(socket); found != m_clients.end())
                found->second.kind = Kind::Service;
        }
        return;
    }
    KYV_LOG(LOG_ERROR, "SOCKET: Command proc recv function has failed, error code: " + std::to_string(error.value()));
}

// Cuts a received block into command lines and runs the callback on them. Everything needed from
// the client's entry is fetched under the mutex, which is then released, because the callback may
// ask for rights or send an answer and both lock it.
void VTSocket::dispatch(int socket, const char* data, size_t size)
{
    // The full count is kept because the checked bytes are counted as they come off the socket,
    // including those behind a zero byte that are thrown away below.
    const size_t received = size;
    size = size_t(std::find(data, data + size, '\0') - data);   // a block ends at its first zero byte
    std::string lines;
    size_t dropped = 0;
    LogThrottle* throttle = nullptr;
    ClientLogBudget* budget = nullptr;
    std::optional<CommandSender::Rights> covered;
    {
        if (!lock(kCommandThreadGone))
            return;
        std::lock_guard guard(m_mutex, std::adopt_lock);
        const auto found = m_clients.find(socket);
        if (found == m_clients.end())
            return;
        Client& client = found->second;
        // Only the command thread erases clients, so the entry outlives the callback.
        throttle = &client.throttle;
        budget = client.budget.get();
        // Counted off whether or not the block's rights are needed.
        if (client.checkedBytes >= int64_t(received)) {
            client.checkedBytes -= int64_t(received);
            covered = client.checked;
        } else {
            client.checkedBytes = 0;
        }
        CommandLines::Taken taken = client.lines.add(data, size);
        lines = std::move(taken.lines);
        dropped = taken.dropped;
    }
    if (dropped) {
        uint64_t skipped = 0;
        if (throttle->admit(LogThrottle::Clock::now(), skipped))
            KYV_LOG(LOG_ERROR, "SOCKET: Dropped a command line longer than " + std::to_string(CommandLines::kMaxLine) + " bytes" + skippedText(skipped));
        // An empty line is answered as any line that is no command (code 11), and logs nothing.
        lines += '\n';
    }
    if (lines.empty())
        return;
    // Who held the connection after the block arrived, not who held it when
    // it was accepted.
    CommandSender sender;
    // Covered rights are copied into the function, so it needs neither the table nor the mutex.
    // Otherwise the lookup is put off until the callback asks, and a command that needs no rights
    // does not pay for it.
    if (covered)
        sender.rights = [rights = *covered] { return rights; };
    else
        sender.rights = [this, socket] { return lookUpRights(socket); };
    sender.throttle = throttle;
    // Whatever the commands make the core log on this thread is the client's.
    KYVLogger::LineGate* const outside = KYVLogger::setThreadGate(budget);
    // Tells sendToAll which client is waiting, so that it is answered first. Reset to -1 after the
    // callback, when nobody is.
    m_answering = socket;
    // An exception leaving the thread function would end the process. Catching it here also makes
    // sure that the answering mark and the log gate are put back.
    try {
        m_callback(lines.c_str(), sender);
    } catch (const std::exception& error) {
        KYV_LOG(LOG_ERROR, std::string("Command callback threw an exception: ") + error.what());
    } catch (...) {
        KYV_LOG(LOG_ERROR, "Command callback threw an exception: unknown");
    }
    m_answering = -1;
    KYVLogger::setThreadGate(outside);
}

// Finds out who holds the connection now and stores the result for the bytes queued at this
// moment: if 120 are waiting, the next blocks up to 120 bytes in total need no new lookup. As in
// acceptClient, the bytes are counted before the holders are read.
CommandSender::Rights VTSocket::lookUpRights(int socket)
{
    // The shared pointer keeps the peer object alive during the lookup, which runs without the
    // mutex.
    std::shared_ptr<LoopbackPeer> peer;
    {
        if (!lock(kCommandThreadGone))
            return {};
        std::lock_guard guard(m_mutex, std::adopt_lock);
        const auto found = m_clients.find(socket);
        if (found == m_clients.end())
            return {};
        peer = found->second.peer;
    }
    const int64_t queued = LoopbackSocket::pendingBytes(socket);
    const CommandSender::Rights rights = senderOf(peer->holdersOfRemoteEnd());
    if (!lock(kCommandThreadGone))
        return rights;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    if (const auto found = m_clients.find(socket); found != m_clients.end()) {
        found->second.checked = rights;
        found->second.checkedBytes = queued;
    }
    return rights;
}

// Takes the mutex itself, so it must not be called with it held. False means the mutex was given
// up and the client is still there.
bool VTSocket::removeSocket(int socket)
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    if (const auto found = m_clients.find(socket); found != m_clients.end() && found->second.budget)
        found->second.budget->flush();
    m_clients.erase(socket);
    // A console run takes the GUI socket for a moment; the desktop program
    // must get its notifications back once the console has gone.
    if (m_guiSocket == socket)
        m_guiSocket = newestGuiClient();
    KYV_LOG(LOG_DEBUG, "closing socket");
    // Closed under the mutex and after the entry is gone, so no sender can be using the
    // descriptor, or find it in the table once its number is given to a new connection.
    LoopbackSocket::close(socket);
    KYV_LOG(LOG_DEBUG, "socket closed");
    return true;
}

// Needs the mutex held by the caller. With the desktop program numbered 1 and a console numbered
// 2, the desktop is found again once the console's entry is erased. Broken clients are passed
// over, and -1 means that no GUI is left.
int VTSocket::newestGuiClient() const
{
    int newest = -1;
    uint64_t order = 0;
    for (const auto& [socket, client] : m_clients)
        if (client.kind == Kind::Gui && !client.broken && client.guiOrder > order) {
            order = client.guiOrder;
            newest = socket;
        }
    return newest;
}

// The order is a contract with processSocketCommands: entry 0 is the wake socket, entry 1 the
// listener, and the clients follow. An empty list arises only when the mutex was given up, and the
// loop takes it as its end.
std::vector<LoopbackSocket::PollEntry> VTSocket::getPollFds()
{
    std::vector<LoopbackSocket::PollEntry> entries;
    if (!lock(kCommandThreadGone))
        return entries;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    const auto forReading = [](int socket) {
        LoopbackSocket::PollEntry entry;
        entry.socket = socket;
        entry.wantRead = true;
        return entry;
    };
    entries.push_back(forReading(m_wakeRead));
    entries.push_back(forReading(m_listenSocket));
    for (const auto& [socket, client] : m_clients)
        entries.push_back(forReading(socket));
    return entries;
}

bool VTSocket::clearSockets()
{
    if (!lock(kCommandThreadGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    for (const auto& [socket, client] : m_clients)
        LoopbackSocket::close(socket);
    m_clients.clear();
    m_guiSocket = -1;
    return true;
}

// Needs the mutex held by the caller. The entry stays in the table, so sendToAll can call this
// while it walks the map. A second call for the same client does nothing.
void VTSocket::markBroken(int socket)
{
    // Closing is left to the command thread, which may be polling this
    // descriptor; shutting it down makes that poll report the end.
    auto client = m_clients.find(socket);
    if (client == m_clients.end() || client->second.broken)
        return;
    client->second.broken = true;
    LoopbackSocket::shutdown(socket);
    wake();
}

bool VTSocket::sendToGui(const std::string& text)
{
    // Tested before locking, because sendToAll takes the mutex itself. In this case true means
    // that at least one client got the text, not that a GUI did.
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

// Tells whether sendToGui has somebody to try, not that a send will succeed: once broadcasting is
// on, the answer is true without a look at the table.
bool VTSocket::reachesGui()
{
    if (m_broadcast)
        return true;
    if (!lock(kSenderGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    return m_guiSocket >= 0;
}

// Returns true if at least one client took the whole message. A client that fails is marked broken
// even if none of the message went out, which is stricter than sendToSocket by itself.
bool VTSocket::sendToAll(const std::string& text)
{
    if (!lock(kSenderGone))
        return false;
    std::lock_guard guard(m_mutex, std::adopt_lock);
    bool anySent = false;
    const auto sendTo = [&](int socket, const Client& client) {
        if (client.broken)
            return;
        if (sendToSocket(socket, text)) {
            anySent = true;
        } else {
            KYV_LOG(LOG_INFO, "SOCKET: failed to send to socket " + std::to_string(socket));
            markBroken(socket);
        }
    };
    // The client that asked waits for the answer; the others only listen.
    const int asking = m_answering;
    if (const auto found = m_clients.find(asking); found != m_clients.end())
        sendTo(asking, found->second);
    for (const auto& [socket, client] : m_clients)
        if (socket != asking)
            sendTo(socket, client);
    return anySent;
}

// Needs the mutex held by the caller, and holds up to it until the message is out or given up.
// True means that the system took all bytes, including the line and block ends that let the client
// see where the message stops.
bool VTSocket::sendToSocket(int socket, const std::string& text)
{
    const auto client = m_clients.find(socket);
    if (client == m_clients.end() || socket == m_listenSocket || client->second.broken)
        return false;
    std::string message = text;
    message += CommandSocket::kLineEnd;
    message += CommandSocket::kBlockEnd;

    size_t offset = 0;
    int failures = 0;
    // A message given up half-way would run into the next one; that client
    // cannot be served any more.
    const auto giveUp = [&] {
        if (offset > 0)
            markBroken(socket);
        return false;
    };
    // A send may take only part: of 1000 bytes it might accept 600, and the next round goes on
    // with the other 400.
    while (offset < message.size()) {
        std::error_code sendError;
        const int64_t sent = LoopbackSocket::send(socket, message.data() + offset, message.size() - offset, sendError);
        if (sent > 0) {
            offset += size_t(sent);
            failures = 0;
            continue;
        }
        // A send that takes nothing but reports no error is handled like a full buffer: wait and
        // try again.
        const std::error_code error = sent < 0 ? sendError : std::make_error_code(std::errc::resource_unavailable_try_again);
        // Notifications may carry secrets (the home policy's uninstall key):
        // the log names their size only.
        KYV_LOG(LOG_ERROR, "SOCKET: Error sending data of " + std::to_string(text.size()) + " bytes to socket: "
                               + std::to_string(sent) + " errno: " + std::to_string(error.value()));
        if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block) {
            std::vector<LoopbackSocket::PollEntry> wait(1);
            wait[0].socket = socket;
            wait[0].wantWrite = true;
            std::error_code pollError;
            const int ready = LoopbackSocket::poll(wait, kSendWaitMs, pollError);
            if (ready < 0) {
                KYV_LOG(LOG_ERROR, "SOCKET: Send to socket in error state. " + std::to_string(pollError.value()));
                return giveUp();
            }
            if (ready == 0)
                KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, trying again");
            KYV_LOG(LOG_INFO, "SOCKET: Send to socket timed out, increasing failure count");
            // Counted even when the poll found the socket writable, so that one which keeps
            // reporting room but takes nothing cannot hold the loop for good.
            ++failures;
            // While the system is exiting, a single failed try is enough, so that a stuck client
            // does not delay the shutdown.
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
        // The kind of error only picks the log line, and a broken pipe adds none. In each case the
        // client is marked broken below.
        if (error == std::errc::network_reset || error == std::errc::connection_aborted
            || error == std::errc::connection_reset)
            KYV_LOG(LOG_ERROR, "SOCKET: socket reset, giving up");
        else if (error != std::errc::broken_pipe)
            KYV_LOG(LOG_ERROR, "SOCKET: Send to socket failed. " + std::to_string(error.value()));
        // A connection that failed this way cannot carry another message.
        markBroken(socket);
        return false;
    }
    return true;
}

// Runs once, whether called directly or by the destructor.
void VTSocket::cleanup()
{
    if (m_cleanedUp)
        return;
    m_cleanedUp = true;
    // Set before the wake-up. In the other order the thread could drain the byte, see no stop and
    // go back to a wait that may have no time limit, and the join would never return.
    m_stop = true;
    wake();
    // The object must outlive its thread: clean-up never runs on it.
    if (m_thread.joinable())
        m_thread.join();
    KYV_LOG(LOG_DEBUG, "SOCKET: Shutting down socket");
    closeListenSocket();
    {
        // Not lock(), which gives up on a busy mutex once the stop is set. The table has to be
        // emptied here, so this waits for a sender that is still at work.
        std::lock_guard guard(m_mutex);
        for (const auto& [socket, client] : m_clients) {
            if (client.budget)
                client.budget->flush();
            LoopbackSocket::close(socket);
        }
        m_clients.clear();
        m_guiSocket = -1;
    }
    // Closed after the table is emptied: a sender in markBroken may write to the pair as long as
    // it finds its client, and from here on it finds none.
    LoopbackSocket::close(m_wakeRead);
    LoopbackSocket::close(m_wakeWrite);
    m_wakeRead = m_wakeWrite = LoopbackSocket::kInvalid;
    // Clients read a missing value as a core that is not listening.
    VTSettings::deleteSetting("winCoreListPort");
    KYV_LOG(LOG_DEBUG, "VTSocket::cleanup: done");
}

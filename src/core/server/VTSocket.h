#pragma once

#include "common/CommandSocketProtocol.h"
#include "core/server/ClientLogBudget.h"
#include "core/server/CommandLines.h"
#include "core/server/CommandSender.h"
#include "core/server/LogThrottle.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/sockets/LoopbackSocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The core's end of the local command socket: a TCP server on the local
// host whose port is published in "winCoreListPort". Clients are told apart
// by their first byte ('G' front end, 0xB8 watchdog and updater, anything
// else an older client, which turns broadcasting on); complete command lines are
// handed to the dispatcher; each notification leaves as its text, "\n" and
// one zero byte. Only connections whose every holder is one of the product's
// own programs or an administrator process are served, checked again for
// each block; the sender's rights go with the block to the dispatcher.
class VTSocket {
public:
    using Callback = std::function<void(const char* block, const CommandSender& sender)>;

    static constexpr int kDefaultPort = 6633;
    static constexpr size_t kReceiveSize = 16384;
    // Every client of the product greets at once; one that does not within
    // the limit is closed, and so is the oldest such client when the table is full.
    static constexpr size_t kMaxClients = 32;
    // An ordinary account needs a place for the desktop program and one for
    // a console run; the rest of the table is LocalSystem's and the
    // administrators', so that no local user can lock them out.
    static constexpr size_t kMaxPerAccount = 4;
    static constexpr size_t kKeptForAdministrators = 8;
    static constexpr int kListenBacklog = 128;
    static constexpr std::chrono::milliseconds kGreetingLimit{5000};
    static constexpr uint8_t kServiceGreeting = CommandSocket::kServiceGreeting;
    static constexpr uint8_t kGuiGreeting = CommandSocket::kFrontEndGreeting;

    // Throws std::runtime_error when no listening socket can be opened.
    explicit VTSocket(Callback callback);
    ~VTSocket();
    VTSocket(const VTSocket&) = delete;
    VTSocket& operator=(const VTSocket&) = delete;

    int init();
    int openListenSocket();

    // To the newest front-end client, or to every client while broadcasting.
    bool sendToGui(const std::string& text);
    // To every client; true when at least one send succeeded. The client
    // whose block is being dispatched hears it first.
    bool sendToAll(const std::string& text);
    // Whether sendToGui has anyone to send to now.
    bool reachesGui();

    void cleanup();

    int port() const { return m_port; }

    // The first port of the hunt from the "winStartPort" text.
    static int startPort(const std::string& setting);
    // The rule for who may use the socket: a product program or an administrator.
    static bool isTrustedPeer(const kyv::platform::PeerProcess& peer);
    // What the processes holding a connection's far end may ask for.
    static CommandSender::Rights senderOf(const std::vector<kyv::platform::PeerProcess>& holders);
    // The account of a holder that is no administrator; empty when every holder is one.
    static std::string ordinaryAccountOf(const std::vector<kyv::platform::PeerProcess>& holders);

    // A client in the table, as the rule for a new one's place sees it.
    struct Seat {
        int socket = -1;
        bool greeted = false;
        // The ordinary account holding it; empty for LocalSystem and the administrators.
        std::string account;
        std::chrono::steady_clock::time_point accepted;
    };
    static constexpr int kFreePlace = -1;
    static constexpr int kNoPlace = -2;
    // Where a new client held by account (empty: only administrators) goes:
    // kFreePlace, the socket of the silent client whose place it takes, or
    // kNoPlace with the reason in refusal.
    static int placeFor(const std::vector<Seat>& seats, const std::string& account, std::string& refusal);

    // Tests shorten the greeting limit of every socket made afterwards.
    static void setGreetingLimit(std::chrono::milliseconds limit);
    // Tests give every socket made afterwards the clock its clients' log
    // budgets go by (none: the steady clock).
    static void setLogClock(ClientLogBudget::Now now);

private:
    enum class Kind { Pending, Service, Gui, Older };
    struct Client {
        Kind kind = Kind::Pending;
        // Bytes after the last complete line, kept for the next receive.
        CommandLines lines;
        // A sender found the connection broken; the command thread closes it.
        bool broken = false;
        std::chrono::steady_clock::time_point accepted;
        // The ordinary account holding it when it was accepted; empty for
        // LocalSystem and the administrators.
        std::string account;
        // Who holds the far end, followed from block to block.
        std::shared_ptr<kyv::platform::LoopbackPeer> peer;
        // The rights the last look at the holders found, and how many of the
        // bytes still to be read were queued when it began: they were
        // written before that look, so it stands for them as well.
        CommandSender::Rights checked;
        int64_t checkedBytes = 0;
        LogThrottle throttle;
        // What its input may make the core log.
        std::unique_ptr<ClientLogBudget> budget;
        // Front ends in the order of their greetings: when the GUI socket
        // goes, the newest one left takes its place.
        uint64_t guiOrder = 0;
    };

    void processSocketCommands();
    bool sendToSocket(int socket, const std::string& text);
    // account: see Client; name: who holds it, for the log; peer: the far end's holders.
    // checked: the rights the look at its holders found, for the checkedBytes queued before it.
    bool addSocket(int socket, const std::string& account, const std::string& name,
                   std::shared_ptr<kyv::platform::LoopbackPeer> peer, const CommandSender::Rights& checked,
                   int64_t checkedBytes);
    bool removeSocket(int socket);
    // The newest front end still connected, -1 when none is (mutex held).
    int newestGuiClient() const;
    std::vector<kyv::platform::LoopbackSocket::PollEntry> getPollFds();
    bool clearSockets();
    bool lock(const char* givingUpLine);
    void closeListenSocket();

    // The socket admitted when the client's first bytes are already queued, else -1.
    int acceptClient();
    // Makes room for one more client (see placeFor); false when there is none.
    bool makeRoom(const std::string& name, const std::string& account);
    void serviceClient(int socket);
    // Closes the clients whose greeting is overdue; the wait until the next one is due (-1: none).
    int expireSilentClients();
    void wake();
    void drainWake();
    // Gives a client that has not greeted its kind from its first byte; how
    // many bytes the greeting took (1, or 0 for an older client's command).
    size_t takeGreeting(int socket, uint8_t first);
    void dispatch(int socket, const char* data, size_t size);
    // The rights a new look at the client's holders finds; it stands for
    // the bytes already queued when it began.
    CommandSender::Rights lookUpRights(int socket);
    void markBroken(int socket);

    Callback m_callback;
    std::atomic<bool> m_stop{false};
    int m_listenSocket = -1;
    std::thread m_thread;
    std::map<int, Client> m_clients;
    int m_guiSocket = -1;
    uint64_t m_guiGreetings = 0;
    std::atomic<bool> m_broadcast{false};
    // The client whose block the command thread is dispatching; -1 between blocks.
    std::atomic<int> m_answering{-1};
    std::timed_mutex m_mutex;
    std::atomic<int> m_port{-1};
    bool m_cleanedUp = false;
    std::chrono::milliseconds m_greetingLimit;
    ClientLogBudget::Now m_logClock;
    // Wakes the command thread out of its wait (stop, a broken client).
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    // Lines about clients turned away, which any local process can provoke.
    LogThrottle m_refusedLog;
};

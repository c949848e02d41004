#pragma once

#include "common/CommandSocketProtocol.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/sockets/LoopbackSocket.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The core's end of the local command socket: a TCP server on 127.0.0.1
// whose port is published in "winCoreListPort". Clients are told apart by
// their first byte ('G' front end, 0xB8 watchdog and updater, anything else
// an older client, which turns broadcasting on); complete command lines are
// handed to the dispatcher; each notification leaves as its text, "\n" and
// one zero byte. Only the product's own programs and administrator processes
// are served.
class VTSocket {
public:
    using Callback = std::function<void(const char* block)>;

    static constexpr int kDefaultPort = 6633;
    static constexpr size_t kReceiveSize = 16384;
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
    // To every client; true when at least one send succeeded.
    bool sendToAll(const std::string& text);

    void cleanup();

    int port() const { return m_port; }

    // The first port of the hunt from the "winStartPort" text.
    static int startPort(const std::string& setting);
    // The rule for who may use the socket.
    static bool isTrustedPeer(const kyv::platform::PeerProcess& peer);

private:
    enum class Kind { Pending, Service, Gui, Older };
    struct Client {
        Kind kind = Kind::Pending;
        // Bytes after the last complete line, kept for the next receive.
        std::string partial;
        // A sender found the connection broken; the command thread closes it.
        bool broken = false;
    };

    void processSocketCommands();
    bool sendToSocket(int socket, const std::string& text);
    bool addSocket(int socket);
    bool removeSocket(int socket);
    std::vector<kyv::platform::LoopbackSocket::PollEntry> getPollFds();
    bool clearSockets();
    bool lock(const char* givingUpLine);
    void closeListenSocket();

    void acceptClient();
    // False when the pass must end (the dispatcher ran).
    bool serviceClient(int socket);
    bool readGreeting(int socket);
    void dispatch(int socket, const char* data, size_t size);
    void markBroken(int socket);

    Callback m_callback;
    std::atomic<bool> m_stop{false};
    int m_listenSocket = -1;
    std::thread m_thread;
    std::map<int, Client> m_clients;
    int m_guiSocket = -1;
    std::atomic<bool> m_broadcast{false};
    std::mutex m_mutex;
    std::atomic<int> m_port{-1};
    bool m_cleanedUp = false;
};

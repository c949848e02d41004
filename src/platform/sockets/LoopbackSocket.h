#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace kyv::platform {

// A TCP socket on the local host, as a Winsock SOCKET is used by a local
// server: non-blocking, not inherited by started programs, never raising a
// signal on a broken connection. Errors are the portable error codes (a full
// send buffer or an empty receive queue is resource_unavailable_try_again).
class LoopbackSocket {
public:
    using Handle = int;
    static constexpr Handle kInvalid = -1;

    // The machine's local host as IPv4 text: where its local servers listen
    // and their clients connect (127.0.0.1 on Windows). The stand-in's roots
    // share one loopback, so each root's machine has an address of its own in
    // 127.0.0.0/8 there, and a client of one root whose server has ended is
    // refused rather than reaching another root's server on that port.
    static std::string localHost();

    // A fresh TCP socket; kInvalid when none can be made.
    static Handle create();
    // Refuses any other socket the port while this one holds it (the
    // exclusive address use a Windows server asks for).
    static bool setExclusiveAddress(Handle socket);
    static bool setNonBlocking(Handle socket);
    // Binds to localHost():port; address_in_use when another socket holds it.
    static std::error_code bindLoopback(Handle socket, int port);
    static bool listen(Handle socket, int backlog);
    // The next waiting connection (non-blocking); kInvalid and the reason
    // when there is none.
    static Handle accept(Handle listener, std::error_code& error);
    static bool setNoDelay(Handle socket, std::error_code& error);

    // Bytes received (peek: left queued), 0 when the peer closed, -1 and the
    // reason on failure.
    static int64_t receive(Handle socket, void* buffer, std::size_t size, bool peek, std::error_code& error);
    // Bytes received and not yet read (FIONREAD); 0 when none or unknown.
    static int64_t pendingBytes(Handle socket);
    // Bytes sent, -1 and the reason on failure.
    static int64_t send(Handle socket, const void* data, std::size_t size, std::error_code& error);

    // Ends both directions; a wait on the socket then sees its end.
    static void shutdown(Handle socket);
    // Ends our sending only (SD_SEND): the peer reads the end, we still receive.
    static void shutdownSend(Handle socket);
    // True when the peer has ended its sending or the connection failed
    // (what FD_CLOSE reports); never waits.
    static bool peerClosed(Handle socket);
    static void close(Handle socket);

    // The client side, as a Winsock client connects a non-blocking socket.
    // Results are Winsock error numbers (0 for success): 10035 while the
    // connect is in progress, 10056 already connected, 10061 refused, ...
    static constexpr int kWouldBlock = 10035;
    static constexpr int kAlreadyInProgress = 10037;
    static constexpr int kConnectionAborted = 10053;
    static constexpr int kConnectionReset = 10054;
    static constexpr int kIsConnected = 10056;
    static constexpr int kNotConnected = 10057;
    static constexpr int kShutDown = 10058;
    static constexpr int kConnectionRefused = 10061;
    // WSAStartup and WSACleanup: the system's sockets need no start-up
    // here, so this gives 0 and the description Winsock reports.
    static int startup(std::string& description);
    static void cleanup();
    // Starts connecting to localHost():port.
    static int connectLoopback(Handle socket, int port);
    // Starts connecting to address:port (IPv4 text), for a server that was
    // told its address (a program started with "127.0.0.1" on its command
    // line listens there itself); 10049 for text that is no address.
    static int connect(Handle socket, const std::string& address, int port);
    // Waits at most timeoutMs for a connect in progress to finish and gives
    // its outcome (the socket's pending error); 10035 while it still runs.
    static int completeConnect(Handle socket, int timeoutMs);
    // The Winsock number of a failure this class reported.
    static int winsockError(const std::error_code& error);

    // A connected pair of local sockets for waking a thread that waits in
    // poll (the self-connected loopback pair a Windows server makes): bytes
    // written to the second are readable on the first. Both non-blocking.
    static bool wakePair(Handle& readEnd, Handle& writeEnd);

    // One socket of a wait (WSAPoll): what is asked and, after it, what came.
    struct PollEntry {
        Handle socket = kInvalid;
        bool wantRead = false;
        bool wantWrite = false;
        bool readable = false;
        bool writable = false;
        bool failed = false;   // error, hang-up or not a socket
    };
    // The count of entries with news, 0 after timeoutMs, -1 and the reason on failure.
    static int poll(std::vector<PollEntry>& entries, int timeoutMs, std::error_code& error);
};

} // namespace kyv::platform

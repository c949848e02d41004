#pragma once

#include "platform/host/HostDescriptor.h"
#include "platform/sockets/LoopbackSocket.h"

#include <string>

namespace kyv::platform {

// A server's listening TCP socket on one IPv4 address whose wait for the
// next connection another thread can cut short, as a Winsock listen socket
// waited on together with a second event (WSAEventSelect,
// WSAWaitForMultipleEvents). Accepted connections are blocking sockets,
// not inherited by started programs.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // The socket call that failed and the host's error number of it, which
    // tells a busy port (EADDRINUSE) from a refused one (EACCES, EPERM).
    struct Failure {
        const char* call = nullptr; // "socket", "bind", "listen"; null on success
        int code = 0;
    };
    // Binds host:port and listens. A restarted server takes its port back
    // while old connections linger in TIME_WAIT; a port another socket
    // listens on stays refused. A bad address or port fails "bind" (EINVAL).
    Failure listen(const std::string& host, int port);

    // Waits for the next connection; kInvalid once wake() was called (and
    // ever after) or when none could be taken.
    LoopbackSocket::Handle accept();

    // Ends every accept() wait, now and later; safe from any thread, also
    // before listen().
    void wake();

    void close() { m_socket.reset(); }

private:
    HostDescriptor m_socket;
    HostDescriptor m_wake;
};

} // namespace kyv::platform

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "agent/components/sentrelliaison/BridgeReply.h"
#include "agent/components/sentrelliaison/BridgeRequest.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sentrelliaison {

// A failed socket call of the listener, its errno kept so that the port
// hunt can tell a busy port from other failures.
struct SocketCallError {
    std::string Address; // "127.0.0.1:2000"
    std::string Syscall; // "bind", "listen"
    int Errno = 0;

    // "listen tcp 127.0.0.1:2000: bind: address already in use"
    std::string text() const;
};

// A TLS identity held in memory: the chain (leaf first) and its private key.
class TlsCertificate {
public:
    static Result<TlsCertificate> X509KeyPair(const std::string& chainPem, const std::string& keyPem);

private:
    friend class BridgeServer;
    std::shared_ptr<void> context_; // the TLS server context
};

// The bridge's HTTPS server: HTTP/1.1 over TLS 1.2 or 1.3 on one loopback
// address, one thread per connection. Connections that stall are closed by
// the time limits, and their number is bounded: any local process can
// connect, and none may take the agent's threads or descriptors, nor keep
// the core's requests out. A connection that would pass a bound takes the
// place of the oldest one that has sent no request yet (in its handshake, or
// idle between requests); where there is none it is closed at once.
class BridgeServer {
public:
    using Handler = std::function<void(BridgeReply&, BridgeRequest&)>;

    struct Limits {
        std::size_t maxBody = 1024 * 1024;
        std::chrono::milliseconds handshake{10000};
        // Waiting for a whole request header, the first one included.
        std::chrono::milliseconds idle{60000};
        std::chrono::milliseconds readBody{30000};
        std::chrono::milliseconds write{30000};
        std::size_t maxConnections = 256;
        // Of those, still in their TLS handshake.
        std::size_t maxHandshakes = 32;
    };

    explicit BridgeServer(Handler handler);
    BridgeServer(Handler handler, Limits limits);
    // Ends every connection and waits for their threads.
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    void setCertificate(const TlsCertificate& certificate);

    // Binds host:port, listens and serves until shutdown. Returns the failed
    // socket call (a SocketCallError record) or ErrServerClosed().
    Error listenAndServeTLS(const std::string& host, int port);

    // Stops accepting, closes idle connections and waits for the requests in
    // progress while ctx lasts; returns ctx's error when it ended first.
    Error shutdown(const ContextPtr& ctx);

    // "http: Server closed"
    static const Error& ErrServerClosed();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kyv::agent::sentrelliaison

#include "agent/components/sentrelliaison/BridgeServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/logger/PanicGuard.h"
#include "platform/sockets/HangUpWatch.h"
#include "platform/sockets/LoopbackSocket.h"
#include "platform/sockets/TcpListener.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kyv::platform::LoopbackSocket;

namespace kyv::agent::sentrelliaison {

using Clock = std::chrono::steady_clock;

std::string SocketCallError::text() const
{
    std::string reason = std::strerror(Errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "listen tcp " + Address + ": " + Syscall + ": " + reason;
}

Result<TlsCertificate> TlsCertificate::X509KeyPair(const std::string& chainPem, const std::string& keyPem)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(chainPem), ec);
    if (ec) return {{}, Error::make("tls: failed to read the certificate chain: " + ec.message())};
    context->use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    if (ec) return {{}, Error::make("tls: failed to read the private key: " + ec.message())};
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        return {{}, Error::make("tls: private key does not match public key")};
    TlsCertificate certificate;
    certificate.context_ = context;
    return {certificate, {}};
}

const Error& BridgeServer::ErrServerClosed()
{
    static const Error closed = Error::make("http: Server closed");
    return closed;
}

namespace {

enum class Phase { Handshake, Idle, Reading, Handling, Writing };

struct Conn {
    int fd = -1;
    std::uint64_t key = 0; // its name with the hang-up watch
    Phase phase = Phase::Handshake;
    Clock::time_point deadline;
    bool closed = false;   // the fd is no longer this connection's
    bool finished = false; // the thread has nothing left to do
    bool evicted = false; // shut down to make room; it no longer counts
    Clock::time_point started;
    CancelFunc cancel;     // the running request's context
    std::thread thread;
};

using ConnPtr = std::shared_ptr<Conn>;
using TlsStream = ssl::stream<tcp::socket>;

bool isConnectionEnd(const Conn& conn)
{
    return conn.phase == Phase::Idle || conn.phase == Phase::Handshake;
}

} // namespace

struct BridgeServer::Impl {
    Handler handler;
    Limits limits;
    asio::io_context io;
    std::shared_ptr<ssl::context> tls;

    std::mutex mu;
    std::condition_variable cv;
    std::list<ConnPtr> conns;
    std::uint64_t nextKey = 1;
    // The reaper's wait: peers hanging up during a request, and its timer set
    // to reapAt, the soonest time limit, by whoever changes that.
    platform::HangUpWatch hangUps;
    Clock::time_point reapAt = Clock::time_point::max();
    bool closed = false;   // no more accepting
    bool stopping = false; // connections end after their current request
    bool dying = false;
    platform::TcpListener listener;
    ContextPtr base;
    CancelFunc cancelBase;
    std::thread reaper;

    Impl(Handler h, Limits l) : handler(std::move(h)), limits(l)
    {
        std::tie(base, cancelBase) = Context::withCancel(Context::background());
        reaper = logger::go("bridge reaper", [this] { reap(); });
    }

    ~Impl()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu);
            closed = stopping = dying = true;
            listener.wake();
            for (auto& conn : conns)
                if (!conn->closed) LoopbackSocket::shutdown(conn->fd);
        }
        cancelBase();
        cv.notify_all();
        hangUps.wake();
        reaper.join();
        {
            std::lock_guard lock(mu);
            for (auto& conn : conns) threads.push_back(std::move(conn->thread));
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // A request being handled has no time limit; its client's hang-up is
    // watched instead (mu held).
    void enterPhase(Conn& conn, Phase phase, Clock::time_point deadline)
    {
        if (conn.phase == Phase::Handling && phase != Phase::Handling) hangUps.remove(conn.fd);
        if (conn.phase != Phase::Handling && phase == Phase::Handling) hangUps.add(conn.fd, conn.key);
        conn.phase = phase;
        conn.deadline = deadline;
        if (phase != Phase::Handling) soonerLimit(deadline);
    }

    // (mu held)
    void soonerLimit(Clock::time_point deadline)
    {
        if (deadline >= reapAt) return;
        reapAt = deadline;
        hangUps.wakeAt(reapAt);
    }

    // A finished connection's limits, also those of its earlier phases that
    // the timer may still follow, are no longer waited for (mu held).
    void forgetLimits()
    {
        if (reapAt == Clock::time_point::max()) return;
        reapAt = Clock::time_point::max();
        for (const auto& conn : conns)
            if (!conn->finished && !conn->closed && conn->phase != Phase::Handling) reapAt = std::min(reapAt, conn->deadline);
        hangUps.wakeAt(reapAt);
    }

    // Takes the finished connections' threads off the list, to be joined
    // unlocked (mu held).
    std::vector<std::thread> takeFinished()
    {
        std::vector<std::thread> done;
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->finished) {
                done.push_back(std::move((*it)->thread));
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        return done;
    }

    void setPhase(Conn& conn, Phase phase, std::chrono::milliseconds limit)
    {
        {
            std::lock_guard lock(mu);
            enterPhase(conn, phase, Clock::now() + limit);
        }
        cv.notify_all();
    }

    // Closes connections past their time limit, cancels requests whose client
    // hung up, and joins finished connection threads. It sleeps until a time
    // limit comes (the timer follows the soonest one, also as connections
    // come, change phase and finish) or a client hangs up during a request.
    // Finished connections are joined here or at the next accept.
    void reap()
    {
        std::unique_lock lock(mu);
        while (!dying) {
            std::vector<std::thread> done = takeFinished();
            if (!done.empty()) {
                // Joined unlocked; the sweep runs again before any sleep, so
                // nothing that changed meanwhile is missed.
                lock.unlock();
                for (auto& t : done)
                    if (t.joinable()) t.join();
                lock.lock();
                continue;
            }
            const auto now = Clock::now();
            auto wakeAt = Clock::time_point::max();
            for (auto& conn : conns) {
                if (conn->closed || conn->phase == Phase::Handling) continue;
                if (now >= conn->deadline)
                    LoopbackSocket::shutdown(conn->fd);
                else
                    wakeAt = std::min(wakeAt, conn->deadline);
            }
            reapAt = wakeAt;
            hangUps.wakeAt(reapAt);
            lock.unlock();
            const std::vector<std::uint64_t> hungUp = hangUps.wait(-1);
            lock.lock();
            for (const std::uint64_t key : hungUp) {
                for (auto& conn : conns) {
                    if (conn->key != key || conn->closed || conn->phase != Phase::Handling || !conn->cancel) continue;
                    if (LoopbackSocket::peerClosed(conn->fd)) conn->cancel();
                }
            }
        }
    }

    // Shuts down the oldest counted connection still in its handshake (or,
    // unless handshakeOnly, idle); null when none is.
    Conn* evictOldest(bool handshakeOnly)
    {
        Conn* oldest = nullptr;
        for (auto& conn : conns) {
            if (conn->finished || conn->closed || conn->evicted) continue;
            if (conn->phase != Phase::Handshake && (handshakeOnly || conn->phase != Phase::Idle)) continue;
            if (!oldest || conn->started < oldest->started) oldest = conn.get();
        }
        if (!oldest) return nullptr;
        oldest->evicted = true;
        LoopbackSocket::shutdown(oldest->fd);
        return oldest;
    }

    // Keeps the connections within their bounds for one more (mu held);
    // false when the new one has no place.
    bool makeRoom()
    {
        std::size_t live = 0, handshaking = 0;
        for (auto& conn : conns) {
            if (conn->finished || conn->evicted) continue;
            ++live;
            if (conn->phase == Phase::Handshake) ++handshaking;
        }
        if (live >= limits.maxConnections) {
            const Conn* evicted = evictOldest(false);
            if (!evicted) return false;
            if (evicted->phase == Phase::Handshake) --handshaking;
        }
        return handshaking < limits.maxHandshakes || evictOldest(true);
    }

    void startConn(int fd)
    {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu);
            done = takeFinished();
            addConn(fd);
        }
        for (auto& t : done)
            if (t.joinable()) t.join();
    }

    // (mu held)
    void addConn(int fd)
    {
        if (closed || !makeRoom()) {
            LoopbackSocket::close(fd);
            return;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conn->key = nextKey++;
        conn->started = Clock::now();
        conn->deadline = conn->started + limits.handshake;
        soonerLimit(conn->deadline);
        conns.push_back(conn);
        conn->thread = logger::go("bridge connection", [this, conn] { runConn(*conn); });
        cv.notify_all();
    }

    void runConn(Conn& conn)
    {
        auto stream = std::make_unique<TlsStream>(tcp::socket(io), *tls);
        boost::system::error_code ec;
        stream->next_layer().assign(tcp::v4(), conn.fd, ec);
        // A reply written right after the handshake's last records would
        // otherwise wait for the client's delayed acknowledgement of them
        // (40 ms on loopback); a refusal costs only that wait.
        if (!ec) {
            boost::system::error_code ignored;
            stream->next_layer().set_option(tcp::no_delay(true), ignored);
        }
        if (!ec) {
            stream->handshake(ssl::stream_base::server, ec);
            const bool bodyLeft = !ec && serveRequests(conn, *stream);
            setPhase(conn, Phase::Writing, std::min(limits.write, std::chrono::milliseconds(1000)));
            if (bodyLeft)
                drain(conn);
            else
                stream->shutdown(ec);
        }
        {
            std::lock_guard lock(mu);
            conn.closed = true;
        }
        if (!stream->next_layer().is_open()) LoopbackSocket::close(conn.fd);
        stream.reset();
        {
            std::lock_guard lock(mu);
            conn.finished = true;
            forgetLimits();
        }
        cv.notify_all();
    }

    // Takes in and drops what the client still sends after the last reply,
    // so that closing with unread data does not reset the connection before
    // the client has read that reply.
    void drain(Conn& conn)
    {
        LoopbackSocket::shutdownSend(conn.fd);
        char sink[16384];
        std::error_code ec;
        while (LoopbackSocket::receive(conn.fd, sink, sizeof sink, false, ec) > 0) {
        }
    }

    // True when the connection ends with a request body left unread.
    bool serveRequests(Conn& conn, TlsStream& stream)
    {
        beast::flat_buffer buffer;
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (stopping) return false;
            }
            setPhase(conn, Phase::Idle, limits.idle);
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            // The size is judged when a route reads the body, so that a
            // refused request is answered before its body counts.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            boost::system::error_code ec;
            http::read_header(stream, buffer, parser, ec);
            if (ec) return false;
            const auto& header = parser.get();

            BridgeRequest::Headers headers;
            for (const auto& field : header) headers.emplace_back(field.name_string(), field.value());
            auto [ctx, cancel] = Context::withCancel(base);
            {
                std::lock_guard lock(mu);
                conn.cancel = cancel;
                enterPhase(conn, Phase::Handling, Clock::time_point::max());
            }
            cv.notify_all();
            bool tooLarge = false;
            const bool expectContinue = beast::iequals(header[http::field::expect], "100-continue");
            auto readBody = [&]() -> Result<std::string> {
                if (!parser.is_done()) {
                    if (parser.content_length() && *parser.content_length() > limits.maxBody) {
                        tooLarge = true;
                        return {{}, Error::make("http: request body too large")};
                    }
                    parser.body_limit(limits.maxBody);
                    setPhase(conn, Phase::Reading, limits.readBody);
                    boost::system::error_code bodyEc;
                    if (expectContinue) {
                        http::response<http::empty_body> proceed{http::status::continue_, header.version()};
                        http::write(stream, proceed, bodyEc);
                    }
                    if (!bodyEc) http::read(stream, buffer, parser, bodyEc);
                    {
                        std::lock_guard lock(mu);
                        enterPhase(conn, Phase::Handling, Clock::time_point::max());
                    }
                    cv.notify_all();
                    if (bodyEc) {
                        tooLarge = bodyEc == http::error::body_limit;
                        return {{}, Error::make(tooLarge ? "http: request body too large" : bodyEc.message())};
                    }
                }
                return {parser.get().body(), {}};
            };
            BridgeRequest request(std::string(header.method_string()), std::string(header.target()), std::move(headers),
                                  ctx, readBody);
            BridgeReply reply;
            handler(reply, request);
            {
                std::lock_guard lock(mu);
                conn.cancel = nullptr;
            }
            cancel();

            int status = reply.status();
            if (status == 0) status = request.bodyFailed() ? (tooLarge ? 413 : 400) : 200;
            const bool keepAlive = header.keep_alive() && parser.is_done() && !request.bodyFailed();
            http::response<http::string_body> response{static_cast<http::status>(status), header.version()};
            for (const auto& [name, value] : reply.headers()) response.insert(name, value);
            response.body() = reply.body();
            response.keep_alive(keepAlive);
            response.prepare_payload();
            setPhase(conn, Phase::Writing, limits.write);
            http::write(stream, response, ec);
            if (ec || !keepAlive) return !ec && !parser.is_done();
        }
    }
};

BridgeServer::BridgeServer(Handler handler) : BridgeServer(std::move(handler), Limits{}) {}

BridgeServer::BridgeServer(Handler handler, Limits limits) : impl_(std::make_shared<Impl>(std::move(handler), limits)) {}

BridgeServer::~BridgeServer() = default;

void BridgeServer::setCertificate(const TlsCertificate& certificate)
{
    impl_->tls = std::static_pointer_cast<ssl::context>(certificate.context_);
}

Error BridgeServer::listenAndServeTLS(const std::string& host, int port)
{
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.closed) return ErrServerClosed();
    }
    const std::string address = host + ":" + std::to_string(port);
    if (!s.tls) return Error::make("listen tcp " + address + ": no TLS certificate");
    if (const auto failed = s.listener.listen(host, port); failed.call)
        return Error::of(SocketCallError{address, failed.call, failed.code});

    for (;;) {
        const LoopbackSocket::Handle client = s.listener.accept();
        {
            std::lock_guard lock(s.mu);
            if (s.closed) break;
        }
        if (client != LoopbackSocket::kInvalid) s.startConn(client);
    }
    s.listener.close();
    return ErrServerClosed();
}

Error BridgeServer::shutdown(const ContextPtr& ctx)
{
    Impl& s = *impl_;
    std::unique_lock lock(s.mu);
    s.closed = s.stopping = true;
    s.listener.wake();
    auto active = [&] {
        bool any = false;
        for (auto& conn : s.conns) {
            if (conn->finished) continue;
            if (!conn->closed && isConnectionEnd(*conn)) LoopbackSocket::shutdown(conn->fd);
            any = true;
        }
        return any;
    };
    while (active()) {
        if (ctx->done()) return ctx->err();
        s.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return {};
}

} // namespace kyv::agent::sentrelliaison

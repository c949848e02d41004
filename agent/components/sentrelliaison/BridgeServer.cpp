#include "agent/components/sentrelliaison/BridgeServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/logger/PanicGuard.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
    Phase phase = Phase::Handshake;
    Clock::time_point deadline;
    bool closed = false;   // the fd is no longer this connection's
    bool finished = false; // the thread has nothing left to do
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
    bool closed = false;   // no more accepting
    bool stopping = false; // connections end after their current request
    bool dying = false;
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
            wake();
            for (auto& conn : conns)
                if (!conn->closed) ::shutdown(conn->fd, SHUT_RDWR);
        }
        cancelBase();
        cv.notify_all();
        reaper.join();
        {
            std::lock_guard lock(mu);
            for (auto& conn : conns) threads.push_back(std::move(conn->thread));
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
        ::close(wakeFd);
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void setPhase(Conn& conn, Phase phase, std::chrono::milliseconds limit)
    {
        std::lock_guard lock(mu);
        conn.phase = phase;
        conn.deadline = Clock::now() + limit;
    }

    // Closes connections past their time limit, cancels requests whose client
    // hung up, and joins finished connection threads.
    void reap()
    {
        std::unique_lock lock(mu);
        while (!dying) {
            cv.wait_for(lock, std::chrono::milliseconds(50));
            const auto now = Clock::now();
            std::vector<std::thread> done;
            for (auto it = conns.begin(); it != conns.end();) {
                Conn& conn = **it;
                if (conn.finished) {
                    done.push_back(std::move(conn.thread));
                    it = conns.erase(it);
                    continue;
                }
                if (!conn.closed) {
                    if (conn.phase == Phase::Handling) {
                        pollfd p{conn.fd, POLLRDHUP, 0};
                        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && conn.cancel)
                            conn.cancel();
                    } else if (now >= conn.deadline) {
                        ::shutdown(conn.fd, SHUT_RDWR);
                    }
                }
                ++it;
            }
            lock.unlock();
            for (auto& t : done)
                if (t.joinable()) t.join();
            lock.lock();
        }
    }

    void startConn(int fd)
    {
        std::lock_guard lock(mu);
        if (closed) {
            ::close(fd);
            return;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conn->deadline = Clock::now() + limits.handshake;
        conns.push_back(conn);
        conn->thread = logger::go("bridge connection", [this, conn] { runConn(*conn); });
    }

    void runConn(Conn& conn)
    {
        auto stream = std::make_unique<TlsStream>(tcp::socket(io), *tls);
        boost::system::error_code ec;
        stream->next_layer().assign(tcp::v4(), conn.fd, ec);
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
        if (!stream->next_layer().is_open()) ::close(conn.fd);
        stream.reset();
        {
            std::lock_guard lock(mu);
            conn.finished = true;
        }
        cv.notify_all();
    }

    // Takes in and drops what the client still sends after the last reply,
    // so that closing with unread data does not reset the connection before
    // the client has read that reply.
    void drain(Conn& conn)
    {
        ::shutdown(conn.fd, SHUT_WR);
        char sink[16384];
        while (::recv(conn.fd, sink, sizeof sink, 0) > 0) {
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
                conn.phase = Phase::Handling;
                conn.cancel = cancel;
            }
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
                        conn.phase = Phase::Handling;
                    }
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
    auto failed = [&](int fd, const char* call) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return Error::of(SocketCallError{address, call, err});
    };
    if (!s.tls) return Error::make("listen tcp " + address + ": no TLS certificate");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(fd, "socket");
    // Lets a restarted agent take its port back while old connections linger
    // in TIME_WAIT; a port that another socket listens on stays refused.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return failed(fd, "bind");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return failed(fd, "bind");
    if (::listen(fd, SOMAXCONN) != 0) return failed(fd, "listen");

    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        {
            std::lock_guard lock(s.mu);
            if (s.closed) break;
        }
        if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            s.startConn(client);
        else if (errno == EMFILE || errno == ENFILE)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return ErrServerClosed();
}

Error BridgeServer::shutdown(const ContextPtr& ctx)
{
    Impl& s = *impl_;
    std::unique_lock lock(s.mu);
    s.closed = s.stopping = true;
    s.wake();
    auto active = [&] {
        bool any = false;
        for (auto& conn : s.conns) {
            if (conn->finished) continue;
            if (!conn->closed && isConnectionEnd(*conn)) ::shutdown(conn->fd, SHUT_RDWR);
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

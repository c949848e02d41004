/*
 * Runs a TLS websocket server whose handlers execute on one background thread and record what the
 * client did in a mutex-guarded State. Methods called by the test read that record or block on its
 * condition variable, which the handlers notify after each change. Outgoing messages and pings use
 * the connection handle stored by the latest opening, so a test waits for an opening before it
 * sends. A separate helper runs the openssl command line to make the certificate and key the
 * server is constructed with.
 */
#include "support/WebsocketServer.h"

#define ASIO_STANDALONE
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {
using Server = websocketpp::server<websocketpp::config::asio_tls>;
}

// The handlers and the loop thread hold references to this object, so it must stay at one address
// until the thread is joined; the owning unique_ptr ensures that.
struct WebsocketServer::State {
    Server server;
    std::thread loop;
    std::filesystem::path certificate;
    std::filesystem::path key;
    uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // This is a weak handle that does not keep the connection alive. Used before an opening or
    // after the connection is gone, it makes a send report an error.
    websocketpp::connection_hdl connection;
    bool open = false;
    size_t opened = 0;
    std::string path;
    std::string host;
    std::string serverName;
    bool answerPings = true;
    size_t pings = 0;
    std::string lastPing;
    size_t pongs = 0;
    bool closed = false;
    int closeCode = 0;
    std::string closeReason;

    template <typename Predicate>
    bool waitFor(std::chrono::milliseconds limit, Predicate predicate)
    {
        std::unique_lock lock(mutex);
        // The predicate is tested under the lock before any waiting, so an event that happened
        // earlier returns at once instead of using up the limit.
        return changed.wait_for(lock, limit, predicate);
    }
};

WebsocketServer::WebsocketServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.certificate = certificate;
    s.key = key;
    s.server.clear_access_channels(websocketpp::log::alevel::all);
    s.server.clear_error_channels(websocketpp::log::elevel::all);
    s.server.init_asio();
    s.server.set_reuse_addr(true);
    // Runs for each new connection, so both files must stay in place for as long as clients may
    // connect, not just during construction.
    s.server.set_tls_init_handler([&s](websocketpp::connection_hdl) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file(s.certificate.string());
        context->use_private_key_file(s.key.string(), asio::ssl::context::pem);
        return context;
    });
    s.server.set_open_handler([&s](websocketpp::connection_hdl handle) {
        auto connection = s.server.get_con_from_hdl(handle);
        std::lock_guard lock(s.mutex);
        s.connection = handle;
        s.open = true;
        // Cleared so that waitForClose after a reconnect waits for the new connection's end. The
        // opening, ping and pong counters are not reset and run on across connections.
        s.closed = false;
        ++s.opened;
        s.path = connection->get_resource();
        s.host = connection->get_request_header("Host");
        // The result is null when the client sent no server name, and building a std::string from
        // null is undefined, hence the fallback to an empty text.
        const char* name = SSL_get_servername(connection->get_socket().native_handle(), TLSEXT_NAMETYPE_host_name);
        s.serverName = name ? name : "";
        s.changed.notify_all();
    });
    // The pong is queued before the ping counts, so a round trip after a
    // counted ping returns once the client has read that pong.
    s.server.set_ping_handler([&s](websocketpp::connection_hdl handle, std::string payload) {
        // The switch is copied out so that the mutex is not held while calling into the server.
        bool answer = false;
        {
            std::lock_guard lock(s.mutex);
            answer = s.answerPings;
        }
        if (answer) {
            websocketpp::lib::error_code ignored;
            s.server.pong(handle, payload, ignored);
        }
        std::lock_guard lock(s.mutex);
        ++s.pings;
        s.lastPing = payload;
        s.changed.notify_all();
        // False stops websocketpp from sending its own pong. With true, the client would get an
        // answer even after answerPings(false).
        return false;
    });
    s.server.set_pong_handler([&s](websocketpp::connection_hdl, std::string) {
        std::lock_guard lock(s.mutex);
        ++s.pongs;
        s.changed.notify_all();
    });
    s.server.set_close_handler([&s](websocketpp::connection_hdl handle) {
        auto connection = s.server.get_con_from_hdl(handle);
        std::lock_guard lock(s.mutex);
        s.open = false;
        s.closed = true;
        s.closeCode = connection->get_remote_close_code();
        s.closeReason = connection->get_remote_close_reason();
        s.changed.notify_all();
    });
    // Port 0 lets the system pick a free port, so the real number can be read back only after
    // listening has begun.
    s.server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::error_code error;
    s.port = s.server.get_local_endpoint(error).port();
    s.server.start_accept();
    // The port is stored before this thread starts and never changes afterwards, which is why
    // port() reads it without the lock.
    s.loop = std::thread([&s] { s.server.run(); });
}

WebsocketServer::~WebsocketServer()
{
    State& s = *m_state;
    asio::error_code ignored;
    s.server.stop_listening(ignored);
    s.server.stop();
    // stop() makes run() return, and the join then waits for the last handler to finish. State
    // must outlive that, and destroying a std::thread that is still joinable would terminate the
    // program.
    s.loop.join();
}

uint16_t WebsocketServer::port() const
{
    return m_state->port;
}

size_t WebsocketServer::opened() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->opened;
}

std::string WebsocketServer::host() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->host;
}

std::string WebsocketServer::serverName() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->serverName;
}

bool WebsocketServer::waitForOpen(std::chrono::milliseconds limit, std::string* path)
{
    const bool open = m_state->waitFor(limit, [this] { return m_state->open; });
    // On a timeout the caller's path is left untouched. waitFor has released the lock by now, so
    // it is taken again for the copy.
    if (open && path) {
        std::lock_guard lock(m_state->mutex);
        *path = m_state->path;
    }
    return open;
}

// True means the message was queued, not that the client has read it; follow with roundTrip when
// the test depends on that.
bool WebsocketServer::send(const std::string& text)
{
    websocketpp::connection_hdl handle;
    {
        std::lock_guard lock(m_state->mutex);
        handle = m_state->connection;
    }
    websocketpp::lib::error_code error;
    m_state->server.send(handle, text, websocketpp::frame::opcode::text, error);
    return !error;
}

void WebsocketServer::answerPings(bool answer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->answerPings = answer;
}

// The count is a total since the server started, not since this call. After two earlier pings,
// waiting for one more means passing 3.
bool WebsocketServer::waitForPings(size_t count, std::chrono::milliseconds limit, std::string* payload)
{
    const bool got = m_state->waitFor(limit, [&] { return m_state->pings >= count; });
    if (got && payload) {
        std::lock_guard lock(m_state->mutex);
        *payload = m_state->lastPing;
    }
    return got;
}

bool WebsocketServer::roundTrip(std::chrono::milliseconds limit)
{
    websocketpp::connection_hdl handle;
    size_t before = 0;
    {
        std::lock_guard lock(m_state->mutex);
        handle = m_state->connection;
        // Read before the ping goes out, because a quick pong could arrive before the wait begins
        // and would then already be part of the starting count.
        before = m_state->pongs;
    }
    websocketpp::lib::error_code error;
    m_state->server.ping(handle, "round trip", error);
    if (error)
        return false;
    return m_state->waitFor(limit, [&] { return m_state->pongs > before; });
}

// On a timeout it returns false and leaves code and reason as the caller set them.
bool WebsocketServer::waitForClose(std::chrono::milliseconds limit, int& code, std::string& reason)
{
    if (!m_state->waitFor(limit, [this] { return m_state->closed; }))
        return false;
    std::lock_guard lock(m_state->mutex);
    code = m_state->closeCode;
    reason = m_state->closeReason;
    return true;
}

// Writes an extension file, then has openssl create a key with a signing request and sign that
// request with the CA. For the name "localhost" this leaves localhost.key, .csr, .pem and .ext in
// dir. Two empty paths are returned if either openssl command fails.
std::pair<std::filesystem::path, std::filesystem::path> makeServerCertificate(const std::filesystem::path& dir,
                                                                              const std::filesystem::path& caCertificate,
                                                                              const std::filesystem::path& caKey,
                                                                              const std::string& name)
{
    const auto key = dir / (name + ".key");
    const auto request = dir / (name + ".csr");
    const auto certificate = dir / (name + ".pem");
    const auto extensions = dir / (name + ".ext");
    {
        FILE* file = std::fopen(extensions.c_str(), "w");
        // Clients match the host against these alternative names, so both the DNS name and the
        // loopback address are listed.
        std::fprintf(file, "subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", name.c_str());
        std::fclose(file);
    }
    auto q = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    // The && lets signing run only once the request exists, and -nodes leaves the key unencrypted
    // so that the server can load it without a password.
    const std::string commands = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " + q(key) + " -out " + q(request) + " 2>/dev/null && openssl x509 -req -in " + q(request) + " -CA " + q(caCertificate) + " -CAkey " + q(caKey) + " -CAcreateserial -days 2 -extfile " + q(extensions) + " -out " + q(certificate) + " 2>/dev/null";
    if (std::system(commands.c_str()) != 0)
        return {};
    return {certificate, key};
}

/*
 * Runs an HTTPS server inside the process, with certificates made by the openssl command line. The
 * constructor makes the folder, the CA and the server certificate, binds the port and starts an
 * accept thread; that thread gives each connection a thread of its own. A connection thread reads
 * a request, waits while its route is held, computes the reply, records the request and then
 * writes the reply. One mutex guards the routes, holds, recorded requests, open sockets and stop
 * flag, and one condition variable reports releases, new records and the stop. The destructor
 * wakes every blocked thread and joins them before the folder goes.
 */
#include "platform/sim/backend/LocalBackend.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kyv::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The command goes through a shell, so callers quote paths and check names first. The tool's own
// output is dropped; the exception carries only the command line.
void runOpenssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

// Keeps the shell from splitting a path at spaces, as in the CA's file names, which hold its
// common name.
std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path makeFolder(const std::filesystem::path& wanted)
{
    if (!wanted.empty()) {
        // An existing folder is refused, not shared, because the destructor deletes the folder
        // with all it holds. Only the last level is created, so the parent must exist.
        if (!std::filesystem::create_directory(wanted))
            throw std::runtime_error("the back end's folder " + wanted.string() + " is in use");
        // It holds private keys.
        std::filesystem::permissions(wanted, std::filesystem::perms::owner_all);
        return wanted;
    }
    // mkdtemp writes the chosen name over the six X's in place and creates the folder open to its
    // owner alone.
    std::string pattern = (std::filesystem::temp_directory_path() / "kyv-backend-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create the back end's folder");
    return pattern;
}

bool sameName(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts matter: tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Names and addresses go into a shell command and a configuration line.
bool plainName(const std::string& text)
{
    // Without spaces, quotes, commas or line breaks a name can neither leave its shell quotes nor
    // add an entry to the extension file. The colon lets IPv6 addresses through.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':'; });
}

// Certificates issued in one second by one CA still need serials of their own.
std::string randomSerial()
{
    // The shift binds tighter than the xor, so two 32-bit draws make a number below 2^62; adding 1
    // rules out serial 0. Draws of 1 and 5 give 1073741824 xor 5, plus 1, so 1073741830.
    std::random_device device;
    return std::to_string((static_cast<uint64_t>(device()) << 30 ^ device()) + 1);
}

} // namespace

// Keeps the Asio types out of the header. The io_context is never run, since all socket calls here
// block. It is declared before the acceptor, which is built on it and must be destroyed first.
struct LocalBackend::Server {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
};

std::optional<std::string> LocalBackend::Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return std::nullopt;
}

// Reads the file at each call, so the folder holding the CA must still exist.
std::string LocalBackend::Authority::pem() const
{
    return readFile(certificate);
}

LocalBackend::Authority LocalBackend::makeAuthority(const std::filesystem::path& dir, const std::string& commonName)
{
    // The common name becomes part of both file names, so a second CA of the same name in one
    // folder overwrites the first. The key is stored unencrypted (-nodes), which lets later
    // signing run without a passphrase prompt.
    Authority authority{dir / (commonName + "-ca.pem"), dir / (commonName + "-ca.key")};
    runOpenssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + commonName + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + quoted(authority.key) + " -out " + quoted(authority.certificate));
    return authority;
}

// Works in two openssl steps: a new key with a signing request, then the issuer's signature over
// that request. The names and the address are checked before anything is written.
LocalBackend::Identity LocalBackend::issueCertificate(const Authority& issuer, const std::vector<std::string>& names,
                                                      const std::string& address, const std::filesystem::path& dir,
                                                      const std::string& stem, bool client)
{
    if (names.empty() || !std::all_of(names.begin(), names.end(), plainName) || (!address.empty() && !plainName(address)))
        throw std::runtime_error("a certificate needs plain host names");
    Identity identity{dir / (stem + ".pem"), dir / (stem + ".key")};
    const auto request = dir / (stem + ".csr");
    const auto extensions = dir / (stem + ".ext");
    {
        std::ofstream out(extensions);
        out << "subjectAltName=";
        for (size_t i = 0; i < names.size(); ++i)
            out << (i ? "," : "") << "DNS:" << names[i];
        if (!address.empty())
            out << ",IP:" << address;
        out << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" << (client ? "clientAuth" : "serverAuth") << "\n";
    }
    runOpenssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + names.front() + "' -keyout " + quoted(identity.key) + " -out " + quoted(request));
    runOpenssl("x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(issuer.certificate) + " -CAkey " + quoted(issuer.key) + " -set_serial " + randomSerial() + " -extfile " + quoted(extensions) + " -out " + quoted(identity.certificate));
    std::error_code ec;
    // Only the certificate and key are kept. A failed removal is ignored, as the identity is
    // already complete.
    std::filesystem::remove(request, ec);
    std::filesystem::remove(extensions, ec);
    return identity;
}

// The folder is made in the initializer list, outside the try block: when it is already taken, the
// exception leaves that folder alone.
LocalBackend::LocalBackend(Options options) : m_options(std::move(options)), m_dir(makeFolder(m_options.folder))
{
    // A throwing constructor runs no destructor: the folder goes here.
    try {
        m_authority = m_options.issuer ? *m_options.issuer : makeAuthority(m_dir, "KYV Test CA");
        start();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        throw;
    }
}

// Binds and listens before the accept thread starts, so a client may connect as soon as the
// constructor returns and a failed bind reaches the caller as an exception.
void LocalBackend::start()
{
    const Identity server = issueCertificate(m_authority, m_options.names, m_options.address, m_dir, "server");

    m_server = std::make_unique<Server>();
    m_server->tls.use_certificate_chain_file(server.certificate.string());
    m_server->tls.use_private_key_file(server.key.string(), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address(m_options.address), m_options.port);
    m_server->acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while connections of an earlier run still linger in
    // TIME_WAIT.
    m_server->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_server->acceptor.bind(endpoint);
    m_server->acceptor.listen();
    // With port 0 the system picks the port, so the real number has to be asked back.
    m_port = m_server->acceptor.local_endpoint().port();

    m_acceptor = std::thread([this] {
        for (;;) {
            tcp::socket socket(m_server->io);
            beast::error_code ec;
            m_server->acceptor.accept(socket, ec);
            // The stop flag is checked under the same lock that covers adding a thread, so no
            // connection thread is added once the destructor has set the flag.
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            if (ec)
                continue;
            // Finished threads stay in the vector until the destructor joins them, so its size
            // never drops and connection numbers are not reused.
            const size_t connection = m_connections.size() + 1;
            m_connections.emplace_back([this, connection, socket = std::move(socket)]() mutable {
                const int fd = socket.native_handle();
                // A connection accepted just before the stop may get here after the destructor has
                // shut the tracked sockets. It must leave now, or its read could block the join.
                if (!trackSocket(fd))
                    return;
                beast::ssl_stream<tcp::socket&> stream(socket, m_server->tls);
                beast::error_code error;
                stream.handshake(asio::ssl::stream_base::server, error);
                // Lives outside the loop because a read may take in the start of the next request,
                // which the next round then needs.
                beast::flat_buffer buffer;
                while (!error) {
                    http::request<http::string_body> incoming;
                    http::read(stream, buffer, incoming, error);
                    if (error)
                        break;
                    Request received;
                    received.connection = connection;
                    received.method = std::string(incoming.method_string());
                    received.target = std::string(incoming.target());
                    const size_t mark = received.target.find('?');
                    // "/v2/a?x=1" gives path "/v2/a" and query "x=1". Without a "?" the mark is
                    // npos and the whole target is the path.
                    received.path = received.target.substr(0, mark);
                    if (mark != std::string::npos)
                        received.query = received.target.substr(mark + 1);
                    for (const auto& field : incoming)
                        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                    received.body = incoming.body();
                    {
                        std::unique_lock lock(m_mutex);
                        // Waits before the route is looked up, so a route changed during the hold
                        // decides the reply.
                        m_changed.wait(lock, [&] { return m_stopping || !m_held.contains({received.method, received.path}); });
                        if (m_stopping)
                            break;
                    }
                    Reply reply = answer(received);
                    // Recorded before the delay and the write, so a client that has its reply can
                    // count on the request being listed.
                    record(std::move(received), reply.status);

                    http::response<http::string_body> outgoing{static_cast<http::status>(reply.status), incoming.version()};
                    for (const auto& [name, value] : reply.headers)
                        outgoing.set(name, value);
                    outgoing.body() = reply.body;
                    outgoing.keep_alive(incoming.keep_alive());
                    // Comes after the body is set, since it derives Content-Length from it.
                    outgoing.prepare_payload();
                    if (reply.delay.count() > 0) {
                        std::unique_lock lock(m_mutex);
                        // Sleeps on the condition variable so that a stop cuts the delay short.
                        // Other notifications only recheck the flag.
                        if (m_changed.wait_for(lock, reply.delay, [this] { return m_stopping; }))
                            break;
                    }
                    http::write(stream, outgoing, error);
                    if (!outgoing.keep_alive())
                        break;
                }
                // The closing TLS exchange can block on the peer, so the socket is still tracked
                // here. It is untracked before it closes, or the destructor could shut down a
                // reused descriptor number.
                stream.shutdown(error);
                untrackSocket(fd);
            });
        }
    });
}

LocalBackend::~LocalBackend()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_openSockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes threads waiting on a hold or a reply delay; those blocked in a read were woken by the
    // socket shutdown above.
    m_changed.notify_all();
    // Wakes the blocked accept.
    ::shutdown(m_server->acceptor.native_handle(), SHUT_RDWR);
    // The accept thread is joined first: after that nothing adds to the connection list, and it
    // can be walked without the lock.
    m_acceptor.join();
    for (auto& connection : m_connections)
        connection.join();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

// Replaces the whole entry, a handler included. An empty list makes the route answer 404.
void LocalBackend::route(const std::string& method, const std::string& path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = Route{std::deque<Reply>(replies.begin(), replies.end()), nullptr};
}

void LocalBackend::route(const std::string& method, const std::string& path, Reply reply)
{
    route(method, path, std::vector<Reply>{std::move(reply)});
}

void LocalBackend::route(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = Route{{}, std::move(handler)};
}

// Affects requests that have not yet passed the wait; one already being answered goes on. The path
// needs no route to be held.
void LocalBackend::hold(const std::string& method, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_held.insert({method, path});
}

void LocalBackend::release(const std::string& method, const std::string& path)
{
    {
        std::lock_guard lock(m_mutex);
        m_held.erase({method, path});
    }
    m_changed.notify_all();
}

// Scripted replies are taken under the lock: with 503 and 200 queued, the first request gets 503
// and all later ones 200. A handler is copied and called outside the lock, so it may call back
// into this object, and several connections may run it at once.
LocalBackend::Reply LocalBackend::answer(const Request& request)
{
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_routes.find({request.method, request.path});
        if (found == m_routes.end())
            return Reply{404, "", {}, {}};
        Route& route = found->second;
        if (!route.handler) {
            if (route.replies.empty())
                return Reply{404, "", {}, {}};
            Reply next = route.replies.front();
            if (route.replies.size() > 1)
                route.replies.pop_front();
            return next;
        }
        handler = route.handler;
    }
    return handler(request);
}

// The observer runs on the connection's thread without the lock, so it may be called concurrently
// and must guard its own state. It is told before the request shows up in the list.
void LocalBackend::record(Request request, int status)
{
    if (m_options.observer)
        m_options.observer(request, status);
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    m_changed.notify_all();
}

bool LocalBackend::trackSocket(int fd)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return false;
    m_openSockets.insert(fd);
    return true;
}

void LocalBackend::untrackSocket(int fd)
{
    std::lock_guard lock(m_mutex);
    m_openSockets.erase(fd);
}

std::vector<LocalBackend::Request> LocalBackend::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Requests already recorded count, so this can return at once; false means the limit passed first.
// Clearing the list starts the count again from zero.
bool LocalBackend::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void LocalBackend::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

} // namespace kyv::platform

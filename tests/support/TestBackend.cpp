#include "support/TestBackend.h"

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
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void runOpenssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kyv-backend-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create the test back end's folder");
    return pattern;
}

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

struct TestBackend::Server {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
};

std::optional<std::string> TestBackend::Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return std::nullopt;
}

std::string TestBackend::Authority::pem() const
{
    return readFile(certificate);
}

TestBackend::Authority TestBackend::makeAuthority(const std::filesystem::path& dir, const std::string& commonName)
{
    Authority authority{dir / (commonName + "-ca.pem"), dir / (commonName + "-ca.key")};
    runOpenssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + commonName
               + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout "
               + quoted(authority.key) + " -out " + quoted(authority.certificate));
    return authority;
}

TestBackend::TestBackend() : m_dir(makeTempDir())
{
    m_authority = makeAuthority(m_dir, "KYV Test CA");
    start();
}

TestBackend::TestBackend(const Authority& issuer) : m_dir(makeTempDir()), m_authority(issuer)
{
    start();
}

TestBackend::TestBackend(const Authority& issuer, const std::string& hostName)
    : m_dir(makeTempDir()), m_authority(issuer), m_hostName(hostName)
{
    start();
}

void TestBackend::start()
{
    m_certificate = m_dir / "server.pem";
    m_key = m_dir / "server.key";
    const auto request = m_dir / "server.csr";
    const auto extensions = m_dir / "server.ext";
    std::ofstream(extensions) << "subjectAltName=DNS:" << m_hostName << ",IP:127.0.0.1\n"
                                 "basicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n";
    runOpenssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + m_hostName + "' -keyout "
               + quoted(m_key) + " -out " + quoted(request));
    runOpenssl("x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(m_authority.certificate) + " -CAkey "
               + quoted(m_authority.key) + " -set_serial " + std::to_string(std::rand() + 1) + " -extfile "
               + quoted(extensions) + " -out " + quoted(m_certificate));

    m_server = std::make_unique<Server>();
    m_server->tls.use_certificate_chain_file(m_certificate.string());
    m_server->tls.use_private_key_file(m_key.string(), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_server->acceptor.open(endpoint.protocol());
    m_server->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_server->acceptor.bind(endpoint);
    m_server->acceptor.listen();
    m_port = m_server->acceptor.local_endpoint().port();

    m_acceptor = std::thread([this] {
        for (;;) {
            tcp::socket socket(m_server->io);
            beast::error_code ec;
            m_server->acceptor.accept(socket, ec);
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            if (ec)
                continue;
            m_connections.emplace_back([this, socket = std::move(socket)]() mutable {
                const int fd = socket.native_handle();
                if (!trackSocket(fd))
                    return;
                beast::ssl_stream<tcp::socket&> stream(socket, m_server->tls);
                beast::error_code error;
                stream.handshake(asio::ssl::stream_base::server, error);
                beast::flat_buffer buffer;
                while (!error) {
                    http::request<http::string_body> incoming;
                    http::read(stream, buffer, incoming, error);
                    if (error)
                        break;
                    Request received;
                    received.method = std::string(incoming.method_string());
                    received.target = std::string(incoming.target());
                    const size_t mark = received.target.find('?');
                    received.path = received.target.substr(0, mark);
                    if (mark != std::string::npos)
                        received.query = received.target.substr(mark + 1);
                    for (const auto& field : incoming)
                        received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                    received.body = incoming.body();
                    Reply reply = answer(received);
                    record(std::move(received));

                    http::response<http::string_body> outgoing{static_cast<http::status>(reply.status), incoming.version()};
                    for (const auto& [name, value] : reply.headers)
                        outgoing.set(name, value);
                    outgoing.body() = reply.body;
                    outgoing.keep_alive(incoming.keep_alive());
                    outgoing.prepare_payload();
                    if (reply.delay.count() > 0) {
                        std::unique_lock lock(m_mutex);
                        if (m_changed.wait_for(lock, reply.delay, [this] { return m_stopping; }))
                            break;
                    }
                    http::write(stream, outgoing, error);
                    if (!outgoing.keep_alive())
                        break;
                }
                stream.shutdown(error);
                untrackSocket(fd);
            });
        }
    });
}

TestBackend::~TestBackend()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_openSockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    // Wakes the blocked accept.
    ::shutdown(m_server->acceptor.native_handle(), SHUT_RDWR);
    m_acceptor.join();
    for (auto& connection : m_connections)
        connection.join();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::string TestBackend::host() const
{
    return "localhost:" + std::to_string(m_port);
}

void TestBackend::route(const std::string& method, const std::string& path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = Route{std::deque<Reply>(replies.begin(), replies.end()), nullptr};
}

void TestBackend::route(const std::string& method, const std::string& path, Reply reply)
{
    route(method, path, std::vector<Reply>{std::move(reply)});
}

void TestBackend::route(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = Route{{}, std::move(handler)};
}

TestBackend::Reply TestBackend::answer(const Request& request)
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

void TestBackend::record(Request request)
{
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    m_changed.notify_all();
}

bool TestBackend::trackSocket(int fd)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return false;
    m_openSockets.insert(fd);
    return true;
}

void TestBackend::untrackSocket(int fd)
{
    std::lock_guard lock(m_mutex);
    m_openSockets.erase(fd);
}

std::vector<TestBackend::Request> TestBackend::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool TestBackend::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void TestBackend::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

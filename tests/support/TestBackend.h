#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A local HTTPS back end for tests (and demo runs) on 127.0.0.1 at a free
// port. Its CA and server certificate are made by the real `openssl` tool
// when it starts; the server certificate names localhost (or the host name
// given) and 127.0.0.1.
// Routes answer from a script the test sets; every request received is
// recorded for assertions.
class TestBackend {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Reply {
        Reply() = default;
        Reply(int status, std::string body = {}, Headers headers = {}, std::chrono::milliseconds delay = {})
            : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay)
        {
        }

        int status = 200;
        std::string body;
        Headers headers;
        // Held back before the reply is sent (for time-out tests).
        std::chrono::milliseconds delay{0};
    };

    struct Request {
        std::string method;
        std::string target; // path and query as sent
        std::string path;
        std::string query; // without the "?"
        Headers headers;   // in the order received, names as sent
        std::string body;

        // The first value of a header (name compared without case).
        std::optional<std::string> header(const std::string& name) const;
        bool hasHeader(const std::string& name) const { return header(name).has_value(); }
    };

    using Handler = std::function<Reply(const Request&)>;

    // A CA made with openssl: its PEM and its key, kept in `dir`.
    struct Authority {
        std::filesystem::path certificate;
        std::filesystem::path key;
        std::string pem() const;
    };
    // Makes a fresh CA in `dir` (which must exist).
    static Authority makeAuthority(const std::filesystem::path& dir, const std::string& commonName);

    // Starts with a CA of its own; or with a server certificate signed by `issuer`.
    TestBackend();
    explicit TestBackend(const Authority& issuer);
    // A server certificate for `hostName` (a DNS name) signed by `issuer`.
    TestBackend(const Authority& issuer, const std::string& hostName);
    ~TestBackend();
    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    uint16_t port() const { return m_port; }
    // "localhost:<port>", to put into the "%s" of an API URL template.
    std::string host() const;
    // The PEM text of the CA that signed the server certificate.
    std::string caPem() const { return m_authority.pem(); }
    const Authority& authority() const { return m_authority; }

    // Replies for method and path (no query): each request takes the next
    // one, and the last one keeps answering. Replaces the earlier script.
    void route(const std::string& method, const std::string& path, std::vector<Reply> replies);
    void route(const std::string& method, const std::string& path, Reply reply);
    // A computed reply for method and path.
    void route(const std::string& method, const std::string& path, Handler handler);
    // Unrouted requests answer 404 with an empty body.

    std::vector<Request> requests() const;
    // Waits (bounded) until at least `count` requests were recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;
    void clearRequests();

private:
    struct Route {
        std::deque<Reply> replies;
        Handler handler;
    };
    struct Server;

    void start();
    Reply answer(const Request& request);
    void record(Request request);
    // Tracks the connections that stop() has to wake.
    bool trackSocket(int fd);
    void untrackSocket(int fd);

    std::filesystem::path m_dir;
    Authority m_authority;
    std::string m_hostName = "localhost";
    std::filesystem::path m_certificate;
    std::filesystem::path m_key;
    uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::pair<std::string, std::string>, Route> m_routes;
    std::vector<Request> m_requests;
    std::set<int> m_openSockets;
    bool m_stopping = false;

    std::unique_ptr<Server> m_server;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
};

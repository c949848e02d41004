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

namespace kyv::platform {

// An HTTPS back end on a loopback address: the simulated world's stand-in
// for the cloud service, in tests and in `kyvsim backend`. Its CA and server
// certificate are made by the real `openssl` tool when it starts. Routes
// answer from scripts or handlers; every request received is recorded.
class LocalBackend {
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
        Headers headers; // in the order received, names as sent
        std::string body;
        // Which accepted connection carried it, counted from 1.
        size_t connection = 0;

        // The first value of a header (name compared without case).
        std::optional<std::string> header(const std::string& name) const;
        bool hasHeader(const std::string& name) const { return header(name).has_value(); }
    };

    using Handler = std::function<Reply(const Request&)>;

    // A CA made with openssl: its PEM and its key, kept in a folder.
    struct Authority {
        std::filesystem::path certificate;
        std::filesystem::path key;
        std::string pem() const;
    };
    // Makes a fresh CA in `dir` (which must exist).
    static Authority makeAuthority(const std::filesystem::path& dir, const std::string& commonName);

    // A certificate and its key, as PEM files.
    struct Identity {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    // A leaf certificate signed by `issuer`, named by the first of `names`
    // and carrying all of them (and `address`, unless empty) as its
    // alternative names; for a server unless `client`. Its files are
    // `dir`/STEM.pem and STEM.key; throws when openssl fails.
    static Identity issueCertificate(const Authority& issuer, const std::vector<std::string>& names, const std::string& address,
                                     const std::filesystem::path& dir, const std::string& stem, bool client = false);

    struct Options {
        // The CA that signs the server certificate; one of its own when empty.
        std::optional<Authority> issuer;
        // The DNS names of the server certificate.
        std::vector<std::string> names{"localhost"};
        // The listening address (certified too) and port; 0: a free port.
        std::string address = "127.0.0.1";
        uint16_t port = 0;
        // Told of each request and the status of its reply, before the
        // reply is sent.
        std::function<void(const Request&, int status)> observer;
        // Where the certificates are kept (made here, removed with the
        // back end); a fresh temporary folder when empty.
        std::filesystem::path folder;
    };

    // Listens once it returns; throws (leaving nothing behind) when the
    // certificates cannot be made or the address cannot be bound.
    explicit LocalBackend(Options options);
    ~LocalBackend();
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    uint16_t port() const { return m_port; }
    const std::string& address() const { return m_options.address; }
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

    // Requests for method and path wait unanswered from now on until the
    // release (or the back end's end); each is then answered as its route
    // answers at that moment.
    void hold(const std::string& method, const std::string& path);
    void release(const std::string& method, const std::string& path);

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
    void record(Request request, int status);
    // Tracks the connections that the destructor has to wake.
    bool trackSocket(int fd);
    void untrackSocket(int fd);

    Options m_options;
    std::filesystem::path m_dir;
    Authority m_authority;
    uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::pair<std::string, std::string>, Route> m_routes;
    std::set<std::pair<std::string, std::string>> m_held;
    std::vector<Request> m_requests;
    std::set<int> m_openSockets;
    bool m_stopping = false;

    std::unique_ptr<Server> m_server;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
};

} // namespace kyv::platform

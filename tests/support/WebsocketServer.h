#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// A TLS websocket server on 127.0.0.1 at a free port for one client at a
// time, standing in for the back end's notification service. Built as
// C++17 apart from the tests, behind this plain header.
class WebsocketServer {
public:
    WebsocketServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~WebsocketServer();
    WebsocketServer(const WebsocketServer&) = delete;
    WebsocketServer& operator=(const WebsocketServer&) = delete;

    uint16_t port() const;

    // Waits (bounded) for a client to open; the request's path.
    bool waitForOpen(std::chrono::milliseconds limit, std::string* path = nullptr);
    // A text message to the open client.
    bool send(const std::string& text);
    // Whether the client's pings get a pong.
    void answerPings(bool answer);
    // Pings received, with their last payload.
    bool waitForPings(size_t count, std::chrono::milliseconds limit, std::string* payload = nullptr);
    // Pings the client and waits for its pong: everything sent before has been read.
    bool roundTrip(std::chrono::milliseconds limit);
    // Waits for the client's close frame: its code and reason.
    bool waitForClose(std::chrono::milliseconds limit, int& code, std::string& reason);
    size_t opened() const;
    // The last opening's Host header and TLS server name (empty without one).
    std::string host() const;
    std::string serverName() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A server certificate for `name` (DNS name, and 127.0.0.1) signed by the CA
// at caCertificate/caKey, made with openssl in dir; the certificate and key paths.
std::pair<std::filesystem::path, std::filesystem::path> makeServerCertificate(const std::filesystem::path& dir,
                                                                              const std::filesystem::path& caCertificate,
                                                                              const std::filesystem::path& caKey,
                                                                              const std::string& name);

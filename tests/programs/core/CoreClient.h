#pragma once

#include <json-c/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A client of the core's command socket: greets as the front end (or as a
// service), sends command lines and collects the notifications.
class CoreClient {
public:
    using Json = std::shared_ptr<json_object>;

    explicit CoreClient(int port, char greeting = 'G');
    ~CoreClient();
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    void send(const std::string& text);

    // Reads until a notification matches (checked from `from` on) or the
    // limit passes; its index, or -1.
    int waitFor(const std::function<bool(json_object*)>& match, size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Asks for the status until its VPN state notification shows the phase.
    bool waitForPhase(int64_t phase, int minStep = 0, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Collects whatever arrives within the time.
    void drain(std::chrono::milliseconds time);

    const std::vector<Json>& received() const { return m_received; }
    size_t count() const { return m_received.size(); }

    static int64_t intOf(json_object* message, const char* name, int64_t missing = -999);
    static std::string textOf(json_object* message, const char* name);
    static bool has(json_object* message, const char* name);
    // A matcher for "code" (and "state" unless state is -999).
    static std::function<bool(json_object*)> code(int code, int64_t state = -999);

private:
    bool readSome(std::chrono::milliseconds wait);

    int m_fd = -1;
    std::string m_buffer;
    std::vector<Json> m_received;
};

#pragma once

#include "core/notify/KYVNotifyClient.h"
#include "corelib/KYVHTTP.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Keeps the back end's notification websocket up for the life of the core:
// asks the back end for a temporary key, connects with it to the websocket
// host, watches the client, and after a failure waits and starts over with
// a new key. The device's verification state is not looked at, so the
// websocket stays up while the device is unverified.
class NotifyThread {
public:
    struct Hooks {
        // The server's triggers and HTTPS client exist.
        std::function<bool()> started;
        std::function<std::string()> udid;
        std::function<bool()> initialized;
        // The key request, through the call runner (which retries itself).
        std::function<ApiResponse(const ApiRequest&)> fetchKey;
        // The websocket host, read under the server-name lock.
        std::function<std::string()> websocketHost;
        // The pause after a server error.
        std::function<void()> afterServerError;
        NotifyClient::Triggers* triggers = nullptr;
        NotifyClient::RefreshFlags* refreshCache = nullptr;
        NotifyClient::Timing clientTiming;
    };

    static constexpr const char* kKeyUrl = "https://%s/v1/agent/wskey";
    static constexpr const char* kAddress = "wss://%s/v1/agent/notify";

    explicit NotifyThread(Hooks hooks);

    // Passes until the process exits; the client goes with the last one.
    void run();
    // One pass; false when the thread ends.
    bool runOnce();

private:
    void fetchKeyAndConnect();
    void shutDown(const char* line);

    Hooks m_hooks;
    std::unique_ptr<NotifyClient> m_client;
    // The wait after a reply that is not JSON, in 100 ms steps.
    int64_t m_backoff = 10;
    int64_t m_preconditionFailures = 0;
};

#pragma once

#include "common/Conditional.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

// How long the notification client waits, and its sleeper (tests pass their own).
struct NotifyClientTiming {
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds pongTimeout{10000};
    // The waits of the dispatcher and the keep-alive check (1 s idle, 5 s
    // cool-off, 30 s between pings). It must return once stopping() holds;
    // empty: real waits that end when the client is destroyed.
    std::function<void(std::chrono::milliseconds, const std::function<bool()>& stopping)> sleep;
};

// The client side of the back end's notification websocket: one TLS
// websocket connection, kept alive with pings, over which the back end asks
// the device to call a named API at once. Each request raises that API's
// trigger and refresh-cache flag; the APIs run one after the other, each
// waited for until its job is done. A dead connection shows as failed(),
// which the owner answers by building a new client.
class NotifyClient {
public:
    static constexpr size_t kApiCount = 28;
    using Triggers = std::array<Conditional, kApiCount>;
    using RefreshFlags = std::array<std::atomic<bool>, kApiCount>;

    using Timing = NotifyClientTiming;

    // Connects to the address (waiting up to the connect time-out); failed()
    // tells whether it worked.
    NotifyClient(const std::string& url, Triggers& triggers, RefreshFlags& refreshCache, Timing timing = {});
    // Closes the connection with 1000 "reconnecting" and joins the threads.
    ~NotifyClient();
    NotifyClient(const NotifyClient&) = delete;
    NotifyClient& operator=(const NotifyClient&) = delete;

    // Starts the dispatcher and the keep-alive check: 0, or -1 (nothing
    // started) when the connection failed.
    int start();
    bool failed() const;

    // The notification names and the API each one raises (case matters).
    static const std::map<std::string, int>& notifyApiNames();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

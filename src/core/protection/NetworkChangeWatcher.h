#pragma once

#include "corelib/AdapterInfo.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Reconnects the tunnel when the adapter that carries the default route
// changes while the tunnel is up, at most once a minute. Body of the thread
// "network adatper watch"; the server hands it what it acts on.
class NetworkChangeWatcher {
public:
    using Adapter = std::shared_ptr<IAdapterInfo>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    struct Hooks {
        std::function<bool()> exiting;
        std::function<bool()> watching;
        // Waits until watching() may have turned true or the process exits;
        // unset, the watcher polls.
        std::function<void()> restUntilWatching;
        // True when an IPv4 address change came within the time-out.
        std::function<bool(int timeoutMs)> waitForChange;
        std::function<void()> stopWatching;
        std::function<void()> reconnect;
        // The adapter of the default route; none when there is none.
        std::function<Adapter()> gatewayAdapter = defaultGatewayAdapter;
        Clock now = [] { return std::chrono::steady_clock::now(); };
        Sleep sleep = defaultSleep;
    };

    static constexpr std::chrono::seconds kMinimumGap{60};
    static constexpr int kWaitMs = 1000;
    // The watcher's own wait: until a change or the exit, with no wake-up
    // between. A wait that cannot be set up still sleeps kWaitMs.
    static constexpr int kUntilChange = -1;
    static constexpr int kLookupRetries = 5;

    explicit NetworkChangeWatcher(Hooks hooks);

    // Until exiting() turns true.
    void run();

    // One wait on the system's address-change notification; false after the
    // time-out, at the exit and when the notification cannot be set up
    // (after sleeping the time-out, or kWaitMs for kUntilChange, so that a
    // caller's loop does not spin).
    static bool waitForNetworkChangeEvent(int timeoutMs, const Sleep& sleep = defaultSleep);

    // The watch flag's own wait: waits until watching answers true or the
    // process exits; whoever sets the flag calls watchingChanged after.
    static void restUntilWatching(const std::function<bool()>& watching);
    static void watchingChanged();

    static Adapter defaultGatewayAdapter();
    static void defaultSleep(std::chrono::milliseconds length);

private:
    Adapter lookUpWithRetries(const char* message);
    static std::string describe(const Adapter& adapter);

    Hooks m_hooks;
};

#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/networkmonitor/LookUphoster.h"
#include "agent/components/networkmonitor/Pinger.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/logger/Logger.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/ticker/Ticker.h"
#include "agent/typedefs/NetworkState.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::networkmonitor {

enum netstate : std::int64_t { NetworkStart = 0,
                               NetworkDown = 1,
                               NetworkUp = 2 };

struct NetworkMonitorOptions {
    using Clock = std::chrono::system_clock;

    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Makes the cycle ticker.
    std::function<std::unique_ptr<ticker::Ticker>(std::chrono::steady_clock::duration)> newTicker;
    // The resolver; the agent's own DNS client when empty.
    std::shared_ptr<LookUphoster> dns;
    // The 200 ms pause after a failed look-up.
    std::function<void(std::chrono::milliseconds)> pause;
};

// Watches the device's connectivity without changing anything: every 10 s
// one cycle of DNS look-ups of two host lists and a plain HTTP connect test,
// now and then a ping of the gateway the core used last, a three-state
// machine and a snapshot that the bridge puts into its unavailable replies.
class NetworkMonitor : public typedefs::NetworkStater, public subsystem::Subsystemer {
public:
    using Options = NetworkMonitorOptions;
    using Clock = Options::Clock;
    using Duration = std::chrono::nanoseconds;

    static constexpr std::chrono::seconds defaultMonitorInterval{10};
    static constexpr std::chrono::seconds defaultActiveProbeCheck{120};
    static constexpr std::chrono::seconds defaultLogEventInterval{60};
    static constexpr std::chrono::seconds defaultDNSTimeout{4};
    static constexpr std::chrono::seconds defaultMSConnectTestInterval{120};
    static constexpr std::chrono::seconds defaultMSConnectTestTimeout{30};
    static constexpr std::chrono::seconds defaultPingTestInterval{120};
    static constexpr std::chrono::seconds defaultPingTestTimeout{60};
    static constexpr int pingRequests = 10;
    static constexpr std::chrono::milliseconds dnsFailurePause{200};

    static std::shared_ptr<NetworkMonitor> New(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<Pinger> ping,
                                               Options options = {});
    NetworkMonitor(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<Pinger> ping, Options options);
    ~NetworkMonitor() override;

    std::string Name() const override { return "networkmonitor"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

    typedefs::NetworkState NetworkState(const ContextPtr& ctx) override;

    static const char* netStateStr(std::int64_t state);

private:
    void monitor(const ContextPtr& ctx);
    void connectivityHealthCheck(const ContextPtr& ctx);
    netstate checkNetworkStart(const ContextPtr& ctx);
    netstate checkNetworkDown(const ContextPtr& ctx);
    netstate checkNetworkUp(const ContextPtr& ctx);
    bool isDNSUp(const ContextPtr& ctx);
    bool checkDomainList(const ContextPtr& ctx, const std::vector<std::string>& domains, std::size_t& position);
    Error checkDNS(const ContextPtr& ctx, const std::string& domain);
    Error msConnectTest(const ContextPtr& ctx);
    void startPingTest(const ContextPtr& ctx);
    void pingTest(const ContextPtr& ctx, const std::string& target);
    // Rate-limited lines: at most one a minute of cycle time per key.
    void netLogInfo(const std::string& key, const std::string& msg, std::vector<logger::Attr> attrs,
                    const std::source_location& where = std::source_location::current());
    void netLogWarn(const std::string& key, const std::string& msg, std::vector<logger::Attr> attrs,
                    const std::source_location& where = std::source_location::current());
    bool logDue(const std::string& key);

    std::shared_ptr<parceler::Parceler> handler;
    std::shared_ptr<Pinger> ping;
    Options options_;

    // The monitor loop's own: no lock.
    netstate state = NetworkStart;
    Clock::time_point lastStateChange;
    Clock::time_point cycleTime;
    std::map<std::string, Clock::time_point> lastLog;
    std::vector<std::string> dnsDomains;
    std::vector<std::string> internalDomains;
    std::size_t dnsDomainCurr = 0;
    std::size_t internalDomainCurr = 0;
    Clock::time_point lastDNSSuccess{};
    Clock::time_point lastDNSAttempt{};
    std::string lastSuccessfulDNSDomain;
    bool externalConnectivity = false;
    Clock::time_point lastMSConnectCheck{};
    Clock::time_point lastMSConnectSuccess{};
    std::string msConnectTestUrl;
    Clock::time_point lastPingTest{};

    // Shared with the ping task: written under the write side of stateSync.
    bool internalConnectivity = false;
    Clock::time_point lastPingSuccess{};
    Duration lastPingRTT{0};
    double lastPingPacketLoss = 0;

    typedefs::NetworkState ns;
    std::shared_mutex stateSync;
    // Held by a running ping test; released by that task when it ends.
    std::binary_semaphore pingSync{1};

    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    std::thread serving_;
    std::thread monitoring_;
    std::thread pinging_;
};

} // namespace kyv::agent::networkmonitor

/*
 * Sets up the monitor, runs its loop and hands out its snapshot. Start registers the monitor with
 * the parceler, then starts one thread for the probe loop and one that serves requests. Both end
 * with the context given to Start; the loop then joins the ping thread and fires stopped.
 */
#include "agent/components/networkmonitor/NetworkMonitor.h"

#include "agent/components/networkmonitor/DnsClient.h"
#include "agent/logger/PanicGuard.h"
#include "agent/settings/Settings.h"
#include "agent/ticker/IntervalTicker.h"

namespace kyv::agent::networkmonitor {

std::shared_ptr<NetworkMonitor> NetworkMonitor::New(std::shared_ptr<parceler::Parceler> handler,
                                                    std::shared_ptr<Pinger> ping, Options options)
{
    return std::make_shared<NetworkMonitor>(std::move(handler), std::move(ping), std::move(options));
}

// Fills in whichever options the caller left empty, so the rest of the class can call them
// unchecked. The probe domains and the test URL are read once here; a later change in the settings
// does not reach this object.
NetworkMonitor::NetworkMonitor(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<Pinger> ping, Options options)
    : handler(std::move(handler)), ping(std::move(ping)), options_(std::move(options))
{
    if (!options_.newTicker)
        options_.newTicker = [](std::chrono::steady_clock::duration interval) {
            return std::make_unique<ticker::IntervalTicker>(interval);
        };
    if (!options_.dns) options_.dns = std::make_shared<DnsClient>(defaultDNSTimeout);
    if (!options_.pause) options_.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    lastStateChange = options_.now();
    dnsDomains = settings::Settings::NetworkProbeDomains();
    internalDomains = settings::Settings::NetworkProbeInternalDomains();
    msConnectTestUrl = settings::Settings::NetworkConnectTestUrl();
}

// Only waits and cancels nothing: the context given to Start must have ended, or this blocks.
NetworkMonitor::~NetworkMonitor()
{
    if (serving_.joinable()) serving_.join();
    if (monitoring_.joinable()) monitoring_.join();
}

const char* NetworkMonitor::netStateStr(std::int64_t value)
{
    switch (value) {
    case NetworkStart:
        return "NetworkStart";
    case NetworkDown:
        return "NetworkDown";
    case NetworkUp:
        return "NetworkUP";
    default:
        return "unknown";
    }
}

Error NetworkMonitor::Start(const ContextPtr& ctx)
{
    // Registration comes first because it can fail, and at this point no thread needs to be
    // stopped.
    if (Error err = handler->RegisterNetworkState(this))
        return Error::make("Start: failed to register network state handler: " + err.text(), err);
    monitoring_ = logger::go("networkmonitor monitor", [this, ctx] { monitor(ctx); });
    serving_ = logger::go("networkmonitor serve", [this, ctx] {
        handler->Serve(ctx, 1);
        logger::debug("Start: Serve exited");
    });
    return {};
}

// Copies under the shared lock and logs after releasing it, so a slow log cannot hold up the
// writers.
typedefs::NetworkState NetworkMonitor::NetworkState(const ContextPtr&)
{
    typedefs::NetworkState copy;
    {
        std::shared_lock lock(stateSync);
        copy = ns;
    }
    logger::debug("NetworkMonitor.NetworkState",
                  {{"state", netStateStr(copy.State)},
                   {"externalConnectivity", copy.ExternalConnectivity},
                   {"internalConnectivity", copy.InternalConnectivity},
                   {"lastStateChange", copy.LastStateChange},
                   {"lastPingRTT", copy.LastPingRTT},
                   {"packetLoss", copy.LastPingPacketLoss}});
    return copy;
}

void NetworkMonitor::monitor(const ContextPtr& ctx)
{
    auto ticker = options_.newTicker(defaultMonitorInterval);
    bool probing = settings::Settings::ActiveProbing();
    // The setting is read again at the first cycle tick at or after each
    // 120 s, the moments a second ticker of that period would give.
    auto lastProbeCheck = options_.now();
    while (ticker->wait(ctx)) {
        if (options_.now() >= lastProbeCheck + defaultActiveProbeCheck) {
            probing = settings::Settings::ActiveProbing();
            lastProbeCheck = options_.now();
        }
        // While probing is off the loop keeps ticking to notice a change of the setting, and the
        // snapshot keeps its last values.
        if (probing) connectivityHealthCheck(ctx);
    }
    logger::warn("monitor: Monitoring of network has been cancelled.");
    ticker->stop();
    // The ping thread uses this object, so it must be finished before stopped tells others that
    // the monitor is done.
    if (pinging_.joinable()) pinging_.join();
    stopped->fire();
}

// Only a line that is let through moves the stamp. With cycles exactly 10 s apart, a key logged at
// 0 s is held back from 10 s to 50 s and logged again at 60 s. Within one cycle, only the first
// line of a key can pass.
bool NetworkMonitor::logDue(const std::string& key)
{
    auto it = lastLog.find(key);
    if (it != lastLog.end() && cycleTime < it->second + defaultLogEventInterval) return false;
    lastLog[key] = cycleTime;
    return true;
}

void NetworkMonitor::netLogInfo(const std::string& key, const std::string& msg, std::vector<logger::Attr> attrs,
                                const std::source_location& where)
{
    if (logDue(key)) logger::Logger::log(logger::Level::Info, msg, std::move(attrs), where);
}

void NetworkMonitor::netLogWarn(const std::string& key, const std::string& msg, std::vector<logger::Attr> attrs,
                                const std::source_location& where)
{
    if (logDue(key)) logger::Logger::log(logger::Level::Warn, msg, std::move(attrs), where);
}

} // namespace kyv::agent::networkmonitor

/*
 * Builds the agent's components around one message bus and runs them until the caller's context
 * ends or a component stops by itself. A monitor thread waits on the components while the calling
 * thread logs heartbeats and watches for either event. Both ways out then stop the components,
 * join the thread and return what the monitor recorded.
 */
#include "agent/kyv_agent/Worker.h"

#include <string>
#include <thread>

#include "agent/components/configurationHandler/ConfigurationHandler.h"
#include "agent/components/diagnosticsHandler/Runbook.h"
#include "agent/components/elasticmgr/ElasticManager.h"
#include "agent/components/hermes/Hermes.h"
#include "agent/components/networkmonitor/NetPinger.h"
#include "agent/components/networkmonitor/NetworkMonitor.h"
#include "agent/components/panicuploader/PanicUploader.h"
#include "agent/components/sase/SASE.h"
#include "agent/components/sentrelliaison/SentrelLiaison.h"
#include "agent/components/subsystem/SubsystemMgr.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/httpapi/HTTPAPI.h"
#include "agent/kyv_agent/BuildInfo.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/messenger/broker/Waiter.h"

namespace kyv::agent::worker {

void initAgent()
{
    logger::info(std::string("initAgent: Starting version ") + buildinfo::kAgentVersion);
    // Without a commit given at build time, the build time is left out of the log as well.
    if (std::string(buildinfo::kCommit) != "unknown") {
        logger::info(std::string("initAgent: Git commit ") + buildinfo::kCommit);
        logger::info(std::string("initAgent: Build time ") + buildinfo::kBuildTime);
    }
    logger::info("initAgent: User-Agent " + httpapi::HTTPAPI::UserAgent());
}

std::vector<subsystem::SubsystemerPtr> initSubsystems(const messenger::Messenger& messenger)
{
    // Start order: networkmonitor, Hermes, SentrelLiaison,
    // ConfigurationHandler, ElasticManager, SASE, Runbook,
    // PanicUploaderSubsytem. Each joins this list, in that order, with its
    // own server and client endpoints on the messenger's dispatcher.
    const auto hosts = httpapi::BackendHosts::FromSettings();
    // One client for the whole agent, shared with the crash-log uploader.
    auto api = std::make_shared<const httpapi::HTTPAPI>("https://", hosts.api, hosts.fleet);
    // The manager receives the components in the order of this list, so moving a line changes the
    // start and stop order.
    std::vector<subsystem::SubsystemerPtr> components;
    components.push_back(networkmonitor::NetworkMonitor::New(parceler::Parceler::New(messenger.Dispatcher),
                                                             std::make_shared<networkmonitor::NetPinger>()));
    components.push_back(hermes::Hermes::New(messenger.Dispatcher, api));
    components.push_back(sentrelliaison::SentrelLiaison::New(messenger.Dispatcher));
    components.push_back(configurationHandler::ConfigurationHandler::New(
        parceler::Parceler::New(messenger.Dispatcher), parceler::Parceler::New(messenger.Dispatcher), globalconsts::kApiCacheDb));
    components.push_back(std::make_shared<elasticmgr::ElasticManager>(parceler::Parceler::New(messenger.Dispatcher),
                                                                      parceler::Parceler::New(messenger.Dispatcher)));
    components.push_back(sase::SASE::New(parceler::Parceler::New(messenger.Dispatcher)));
    components.push_back(std::make_shared<diagnosticsHandler::Runbook>(parceler::Parceler::New(messenger.Dispatcher),
                                                                       parceler::Parceler::New(messenger.Dispatcher)));
    components.push_back(std::make_shared<panicuploader::PanicUploader>(api));
    return components;
}

Error runWorker(const ContextPtr& ctx, const std::vector<subsystem::SubsystemerPtr>& components,
                const WorkerTiming& timing)
{
    subsystem::SubsystemMgr mgr(timing.stopWait);
    // Not derived from ctx: only the manager ends the components.
    ContextPtr componentsCtx = Context::withCancel(Context::background()).first;
    // The monitor thread does not exist yet, so this early return has nothing to join.
    if (Error err = mgr.Start(componentsCtx, components)) {
        logger::error("subsystems failed to start exiting", {{"error", err}});
        return err;
    }

    // Written by the monitor before it fires monitorDone, read after its join.
    Error ended;
    // Shared by the thread and the loop below, which uses it both to wake up and to tell why it
    // woke.
    auto monitorDone = std::make_shared<broker::OneShot>();
    // The manager and ended are captured by reference, so the thread must be joined before this
    // function returns.
    std::thread monitor = logger::go("subsystem monitor", [&mgr, &ended, ctx, monitorDone] {
        if (Error err = mgr.Monitor(ctx)) {
            logger::error("subsystem exited", {{"error", err}});
            ended = err;
        }
        // Fired last, after ended has been written, so the loop wakes only when the monitor's
        // result is in place.
        monitorDone->fire();
    });

    for (;;) {
        broker::Waiter waiter;
        waiter.on(monitorDone).on(ctx);
        // Sleeps until the monitor finishes, ctx ends or the heartbeat falls due, 30 minutes by
        // default. The condition reads the current state, so an event that came before the waiter
        // was registered still counts.
        waiter.waitUntil(std::chrono::steady_clock::now() + timing.heartbeat,
                         [&] { return monitorDone->fired() || ctx->done(); });
        // Tested before ctx, so when both have happened the log names the component's exit.
        if (monitorDone->fired()) {
            logger::warn("subsystem exit");
            break;
        }
        if (ctx->done()) {
            logger::info("worker cancelled");
            break;
        }
        // Reached only when neither event has happened; the next round starts with a fresh waiter
        // and a new deadline.
        logger::info("Heartbeat");
    }

    // A stop failure is only logged; the returned error is the monitor's.
    if (Error err = mgr.Stop()) logger::error("subsystem stop failure", {{"error", err}});
    // Makes ended readable without a lock, and a std::thread destroyed while still joinable would
    // terminate the process.
    monitor.join();
    return ended;
}

Error TheWorker(const ContextPtr& ctx)
{
    initAgent();
    // Declared before the component list is built, so the bus outlives the components that were
    // given its dispatcher.
    messenger::Messenger bus{std::make_shared<dispatcher::MessageDispatcher>()};
    return runWorker(ctx, initSubsystems(bus));
}

} // namespace kyv::agent::worker

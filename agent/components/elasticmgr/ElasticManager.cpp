/*
 * Runs two threads under one shared context: one serves requests for the Elastic diagnostics, the
 * other waits on a ticker and exchanges state and instructions with the back end. A pass goes from
 * manageElastic to callApi, then to processInstructions, which carries out the actions and calls
 * callApi again to report them. actionResults carries the outcomes from one call to the next and
 * is cleared only once a call has gone through.
 */
#include "agent/components/elasticmgr/ElasticManager.h"

#include "agent/components/elasticmgr/ElasticPrograms.h"
#include "agent/ticker/IntervalTicker.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"

namespace kyv::agent::elasticmgr {

// The lambda must say this->requester: the parameter of the same name has been moved from by then
// and would hide the member. Because it captures this, procedures_ must not outlive the manager.
ElasticManager::ElasticManager(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<parceler::Parceler> requester,
                               Options options)
    : handler(std::move(handler)), requester(std::move(requester)), options_(std::move(options)),
      procedures_([this](const ContextPtr& ctx, const typedefs::Bytes& link) { return this->requester->OADownloadAPI(ctx, link); })
{
    if (!options_.newTicker)
        options_.newTicker = [](std::chrono::steady_clock::duration interval) { return std::make_unique<ticker::IntervalTicker>(interval); };
}

// Both threads use this object, so both are joined before any member is destroyed.
ElasticManager::~ElasticManager()
{
    if (serving_.joinable()) serving_.join();
    if (running_.joinable()) running_.join();
}

Error ElasticManager::Start(const ContextPtr& ctx)
{
    if (Error err = handler->RegisterCollectElasticLogs(this))
        return Error::make("Start: failed to register handler to collect elastic logs: " + err.text(), err);
    auto [derived, cancel] = Context::withCancel(ctx);
    // Either task's end ends the other.
    serving_ = logger::go("ElasticManager serve", [this, derived, cancel] {
        handler->Serve(derived, 1);
        logger::debug("Start: Serve exited");
        // Fired before the cancel, so Stopped can be signalled while the run loop is still
        // finishing a pass; only the destructor waits for that thread.
        stopped->fire();
        cancel();
    });
    running_ = logger::go("ElasticManager run", [this, derived, cancel] {
        runManager(derived);
        logger::debug("Start: runManager exited");
        cancel();
    });
    return {};
}

// Uses no member of this object, so the serving thread can be here while the run loop is in the
// middle of a pass.
Error ElasticManager::CollectElasticLogs(const ContextPtr& ctx)
{
    return KyvProcedures::CollectElasticLogs(ctx);
}

void ElasticManager::runManager(const ContextPtr& ctx)
{
    elasticfileTicker = options_.newTicker(elasticfileApiInterval);
    while (elasticfileTicker->wait(ctx)) {
        // Every pass gets its own deadline, 30 minutes by default, which is longer than the 900
        // second interval. Passes still cannot overlap, since this one thread runs them in turn.
        auto [pass, cancel] = Context::withTimeout(ctx, options_.onePassDuration);
        manageElastic(pass);
        cancel();
    }
    logger::debug("runManager received Done");
    elasticfileTicker->stop();
}

void ElasticManager::manageElastic(const ContextPtr& ctx)
{
    auto actions = callApi(ctx);
    if (actions.err) {
        logger::error("manageElastic: callApi failed:", {{"err", actions.err}});
        return;
    }
    if (Error err = processInstructions(ctx, actions.value))
        logger::error("manageElastic: error processInstructions", {{"err", err}});
}

Result<std::vector<ActionRequest>> ElasticManager::callApi(const ContextPtr& ctx)
{
    logger::info("callApi: request elasticfile API");
    const std::string body = ElasticMessages::encode(ElasticPrograms::elasticfileRequestData(ctx, actionResults));
    logger::debug("callApi: request data", {{"data", body}});
    // If the call fails, actionResults is left as it is and the next call sends the same results
    // again.
    auto reply = requester->OAElasticfileAPI(ctx, body);
    if (reply.err) return {{}, Error::make("callApi: failed to make elasticfile api call: " + reply.err.text(), reply.err)};
    // Delivered: every result is reported once, whatever the reply holds.
    actionResults = std::vector<ActionResult>{};
    std::string response = reply.value;
    // The emptiness check must come first, as back() on an empty string is undefined. One newline
    // at most is removed.
    if (!response.empty() && response.back() == '\n') response.pop_back();
    // Instructions may carry enrolment secrets in their arguments: the body itself stays out of the log.
    logger::debug("callApi: response data", {{"bytes", response.size()}});
    auto decoded = ElasticMessages::decodeResponse(response);
    if (decoded.err)
        return {{}, Error::make("callApi: failed to unmarshal elasticfile api response: " + decoded.err.text(), decoded.err)};
    logger::info("callApi: received elasticfile API");
    return decoded;
}

Error ElasticManager::processInstructions(const ContextPtr& ctx, const std::vector<ActionRequest>& actions)
{
    std::string listed;
    // Gives "type:command" pairs such as "agent:x kyv:y"; the arguments are left out of the log.
    for (const auto& action : actions) listed += (listed.empty() ? "" : " ") + action.type + ":" + action.command;
    logger::info("processInstructions: ", {{"num actions", actions.size()}, {"actions", listed}});
    // Without actions there is nothing to report, so the pass ends after a single exchange.
    if (actions.empty()) return {};

    actionResults = std::vector<ActionResult>{};
    std::string gathered;
    for (const auto& action : actions) {
        KyvOutputs done;
        if (action.type == "agent" || action.type == "endpoint") {
            auto step = ElasticPrograms::processElasticInstruction(
                ctx, action.type == "agent" ? ElasticPrograms::elasticAgentFullPath : ElasticPrograms::elasticEndpointFullPath,
                action);
            done = {{step.value}, step.err};
        } else if (action.type == "kyv") {
            done = procedures_.processKyvInstruction(ctx, action);
        } else {
            // Nothing was run, yet an output is built so that the back end gets an answer under
            // this commandID. Start and end therefore share one time.
            ActionOutput output;
            output.exitCode = 0;
            output.startedAt = ElasticPrograms::nowString();
            output.resolvedAt = output.startedAt;
            output.stepName = action.command;
            output.stdErr = "unknown command type: " + action.type;
            done = {{output}, Error::make("processInstructions: unknown instruction type: " + action.type)};
        }
        // Stored before the error is looked at, and the loop goes on after a failure, so each
        // action yields one result, in the order received.
        actionResults->push_back({action.commandID, done.outputs});
        if (done.err) {
            logger::error("processInstructions: command processing error", {{"command", action.command}, {"err", done.err}});
            gathered = gathered.empty() ? "processInstructions: error for command " + action.command + ": " + done.err.text()
                                        : gathered + ": error for command " + action.command + ": " + done.err.text();
        }
    }
    logger::info("executeActions: finished processing ActionRequests");

    // The instructions of the reply to a report are not carried out.
    auto report = callApi(ctx);
    if (report.err) {
        // The command errors are logged here while the report's own error is returned. Once a
        // report gets through, failed commands do not make this method fail; they travel in the
        // results.
        logger::error("processInstructions: calling api error", {{"err", gathered.empty() ? Error() : Error::make(gathered)}});
        return report.err;
    }
    // Reached only after a report went through; a failed one leaves the ticker as it was.
    elasticfileTicker->reset();
    return {};
}

} // namespace kyv::agent::elasticmgr

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/components/elasticmgr/ElasticMessages.h"
#include "agent/components/elasticmgr/KyvProcedures.h"
#include "agent/ticker/Ticker.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::elasticmgr {

struct ElasticManagerOptions {
    // Makes the exchange ticker for an interval.
    std::function<std::unique_ptr<ticker::Ticker>(std::chrono::steady_clock::duration)> newTicker;
    std::chrono::steady_clock::duration onePassDuration = std::chrono::minutes(30);
};

// Keeps the Elastic Agent installation as the back end prescribes: every
// interval it reports the installation on the fleet host's elasticfile API,
// carries out the instructions of the reply and reports their results at
// once. It also collects the Elastic diagnostics for the log runbook.
class ElasticManager : public typedefs::CollectElasticLogger, public subsystem::Subsystemer {
public:
    using Options = ElasticManagerOptions;

    static constexpr std::chrono::seconds elasticfileApiInterval{900};
    static constexpr std::chrono::seconds elasticManageOnePassDuration{1800};

    // handler serves "collectElasticLogs"; requester reaches the back-end requester.
    ElasticManager(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<parceler::Parceler> requester,
                   Options options = {});
    ~ElasticManager() override;

    std::string Name() const override { return "ElasticManager"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

    Error CollectElasticLogs(const ContextPtr& ctx) override;

private:
    void runManager(const ContextPtr& ctx);
    void manageElastic(const ContextPtr& ctx);
    Result<std::vector<ActionRequest>> callApi(const ContextPtr& ctx);
    Error processInstructions(const ContextPtr& ctx, const std::vector<ActionRequest>& actions);

    // Touched by the run loop alone.
    std::optional<std::vector<ActionResult>> actionResults;
    std::unique_ptr<ticker::Ticker> elasticfileTicker;

    std::shared_ptr<parceler::Parceler> handler;
    std::shared_ptr<parceler::Parceler> requester;
    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    Options options_;
    KyvProcedures procedures_;
    std::thread serving_;
    std::thread running_;
};

} // namespace kyv::agent::elasticmgr

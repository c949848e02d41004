#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/broker/BoundedQueue.h"

namespace kyv::agent::subsystem {

// Starts the components in order, reports the first one that ends, and stops
// them in reverse order with a bounded wait for each.
class SubsystemMgr {
public:
    static constexpr std::chrono::seconds kStopWait{2};

    explicit SubsystemMgr(std::chrono::steady_clock::duration stopWait = kStopWait) : stopWait_(stopWait) {}

    // Called once. A component that fails to start ends the call; the ones
    // started before it are left running.
    Error Start(const ContextPtr& ctx, const std::vector<SubsystemerPtr>& components);
    // The first component report, or no error once ctx ends.
    Error Monitor(const ContextPtr& ctx);
    // Last started first; a component that does not stop in time is named in
    // the error and not waited for again.
    Error Stop();

private:
    struct subentry {
        SubsystemerPtr se;
        broker::OneShotPtr shutdown;
    };

    std::chrono::steady_clock::duration stopWait_;
    std::vector<subentry> subs;
    std::shared_ptr<broker::BoundedQueue<Error>> subError;
};

} // namespace kyv::agent::subsystem

#pragma once

#include <chrono>
#include <vector>

#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/Messenger.h"
#include "agent/typedefs/Context.h"

namespace kyv::agent::worker {

// The start-up banner.
void initAgent();

// Builds the components in start order with their bus endpoints; starts
// nothing.
std::vector<subsystem::SubsystemerPtr> initSubsystems(const messenger::Messenger& messenger);

struct WorkerTiming {
    std::chrono::steady_clock::duration heartbeat = std::chrono::minutes(30);
    std::chrono::steady_clock::duration stopWait = std::chrono::seconds(2);
};

// Starts the components, logs a heartbeat while they run, and stops them in
// reverse order once ctx ends or one of them ends on its own. A failed start
// and a component ending on its own come back as the error.
Error runWorker(const ContextPtr& ctx, const std::vector<subsystem::SubsystemerPtr>& components,
                const WorkerTiming& timing = {});

// The service's worker: banner, bus, components, run until ctx ends.
Error TheWorker(const ContextPtr& ctx);

} // namespace kyv::agent::worker

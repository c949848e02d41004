#pragma once

#include <functional>

#include "agent/typedefs/Context.h"

namespace kyv::agent::kyvservice {

// What the entry point hands to the service host: the worker that runs
// while the service is up, until its context ends.
struct KyvService {
    std::function<void(const ContextPtr& ctx)> RunWorker;
};

} // namespace kyv::agent::kyvservice

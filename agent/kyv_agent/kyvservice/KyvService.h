#pragma once

#include <functional>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

// What the entry point hands to the service host: the worker that runs
// while the service is up, until its context ends. It returns an error when
// it ended for a failure rather than because its context ended.
struct KyvService {
    std::function<Error(const ContextPtr& ctx)> RunWorker;
};

} // namespace kyv::agent::kyvservice

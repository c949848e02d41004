#pragma once

#include "agent/components/sase/SaseState.h"
#include "agent/components/sase/SaseStats.h"
#include "agent/components/sase/WireGuardConfig.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// What the tunnel component asks of its bring-up engine. The engine writes
// the component's state word itself while it brings the tunnel up and down.
class WireGuardHandler {
public:
    virtual ~WireGuardHandler() = default;
    virtual Error Connect(const ContextPtr& ctx, const wireGuardConfig& config, AtomicSaseState* state) = 0;
    virtual void Disconnect(AtomicSaseState* state) = 0;
    virtual Result<saseStats> GetStats() = 0;
    virtual Error RecreateAdapter() = 0;
};

} // namespace kyv::agent::sase

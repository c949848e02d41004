#pragma once

#include <memory>
#include <string>

#include "agent/messenger/broker/OneShot.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::subsystem {

// What every component of the agent is.
class Subsystemer {
public:
    virtual ~Subsystemer() = default;
    // The fixed name, used only in messages.
    virtual std::string Name() const = 0;
    // Registers the component's bus handlers and starts its threads, then
    // returns at once; the component runs until ctx ends or it ends by itself.
    virtual Error Start(const ContextPtr& ctx) = 0;
    // Fired once the component has ended.
    virtual broker::OneShotPtr Stopped() const = 0;
};

using SubsystemerPtr = std::shared_ptr<Subsystemer>;

} // namespace kyv::agent::subsystem

#include "agent/components/subsystem/SubsystemMgr.h"

#include "agent/logger/PanicGuard.h"
#include "agent/messenger/broker/Waiter.h"

namespace kyv::agent::subsystem {

namespace {

// One per started component: reports whichever comes first, the manager's
// shutdown or the component ending on its own, then cancels the component.
// It holds everything it touches, so it may outlive the manager.
void watch(SubsystemerPtr se, broker::OneShotPtr shutdown, CancelFunc cancel,
           std::shared_ptr<broker::BoundedQueue<Error>> subError)
{
    broker::OneShotPtr stopped = se->Stopped();
    broker::Waiter waiter;
    waiter.on(shutdown).on(stopped);
    waiter.wait([&] { return shutdown->fired() || stopped->fired(); });
    // Cancelled before the report goes out, so whoever reads the report
    // finds the component's context already done.
    cancel();
    // The queue holds one report per component, so this never fails.
    if (shutdown->fired()) subError->tryPush(Error::make("subsystem shutdown: " + se->Name()));
    else subError->tryPush(Error::make("subsystem exited: " + se->Name()));
}

} // namespace

Error SubsystemMgr::Start(const ContextPtr& ctx, const std::vector<SubsystemerPtr>& components)
{
    subError = std::make_shared<broker::BoundedQueue<Error>>(components.size());
    for (const SubsystemerPtr& se : components) {
        auto shutdown = std::make_shared<broker::OneShot>();
        subs.push_back({se, shutdown});
        auto [child, cancel] = Context::withCancel(ctx);
        if (Error err = se->Start(child)) {
            cancel();
            return Error::make("failed to to start subsystem: " + se->Name() + ": " + err.text(), err);
        }
        logger::go("subsystem watcher", [se, shutdown, cancel, queue = subError] { watch(se, shutdown, cancel, queue); }).detach();
    }
    return {};
}

Error SubsystemMgr::Monitor(const ContextPtr& ctx)
{
    if (!subError) {
        ctx->wait();
        return {};
    }
    std::optional<Error> report = subError->pop(ctx);
    if (!report) return {};
    return Error::wrap("subsystem returning", *report);
}

Error SubsystemMgr::Stop()
{
    Error err;
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        it->shutdown->fire();
        if (it->se->Stopped()->waitFor(stopWait_)) continue;
        if (!err) err = Error::make("stopping subsystems failed due to timeout");
        err = Error::make(err.text() + ": " + it->se->Name());
    }
    return err;
}

} // namespace kyv::agent::subsystem

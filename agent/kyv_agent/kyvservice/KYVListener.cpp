#include "agent/kyv_agent/kyvservice/KYVListener.h"

#include <thread>

#include "agent/kyv_agent/kyvservice/EventSink.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"

namespace kyv::agent::kyvservice {

namespace {

using SCM = platform::ServiceControlManager;

constexpr uint32_t kAccepts = SCM::kAcceptStop | SCM::kAcceptShutdown;

Status make(uint32_t state, uint32_t waitHint)
{
    Status s;
    s.currentState = state;
    s.controlsAccepted = kAccepts;
    s.checkPoint = 1;
    s.waitHint = waitHint;
    return s;
}

std::string requestText(const ChangeRequest& r)
{
    return "{" + std::to_string(r.Cmd) + " " + std::to_string(r.EventType) + " 0 " + statusText(r.CurrentStatus) + " 0}";
}

} // namespace

Status startPendingStatus()
{
    return make(SCM::kStartPending, 60000);
}

Status runningStatus()
{
    return make(SCM::kRunning, 10000);
}

Status stopPendingStatus()
{
    return make(SCM::kStopPending, 10000);
}

std::string statusText(const Status& s)
{
    return "{" + std::to_string(s.currentState) + " " + std::to_string(s.controlsAccepted) + " " +
           std::to_string(s.checkPoint) + " " + std::to_string(s.waitHint) + " " + std::to_string(s.processId) + " " +
           std::to_string(s.win32ExitCode) + " " + std::to_string(s.serviceSpecificExitCode) + "}";
}

void KYVListener::setStatus(const Status& status)
{
    std::lock_guard lock(statusMutex_);
    current_ = status;
}

Status KYVListener::currentStatus()
{
    std::lock_guard lock(statusMutex_);
    return current_;
}

std::pair<bool, uint32_t> KYVListener::Execute(const std::vector<std::string>&, const ChangeRequestsPtr& requests,
                                               const StatusReporter& changes)
{
    elog().Info(1, "Execute starting");
    logger::info("Execute starting");

    setStatus(startPendingStatus());
    logger::debug("Execute sending status");
    elog().Info(1, statusText(currentStatus()));
    changes(currentStatus());
    logger::debug("Execute sent status");

    // Running is reported before the management routine can take a stop
    // request, so that it never follows the stop pending report.
    logger::debug("Execute sending status 2");
    elog().Info(1, statusText(runningStatus()));
    setStatus(runningStatus());
    changes(currentStatus());
    logger::debug("KYVListener.Execute sent status 2");

    auto [ctx, cancel] = Context::withCancel(Context::background());
    Error workerFailure;
    std::thread managementThread = logger::go("management routine", [&, ctx = ctx, cancel = cancel] {
        management(ctx, cancel, requests, changes);
    });
    std::thread workerThread = logger::go("worker routine", [&, ctx = ctx, cancel = cancel] {
        logger::info("Execute: worker routine starting");
        workerFailure = service_.RunWorker(ctx);
        logger::info("Execute: worker routine ending");
        cancel();
    });

    logger::info("KYVListener.Execute Waiting to end...");
    managementThread.join();
    workerThread.join();
    logger::info("KYVListener.Execute Ending");

    changes(stopPendingStatus());
    cancel();
    if (workerFailure) {
        elog().Error(1, "Execute: the worker ended on a failure: " + workerFailure.text());
        return {true, kWorkerFailed};
    }
    return {false, 0};
}

void KYVListener::management(const ContextPtr& ctx, const CancelFunc& cancel, const ChangeRequestsPtr& requests,
                             const StatusReporter& changes)
{
    logger::debug("Execute: management routine starting");
    for (;;) {
        std::optional<ChangeRequest> request = requests->pop(ctx);
        if (!request) {
            elog().Error(1, "Execute management routine: Exiting because Execute context was cancelled.");
            logger::info("Execute management routine Exiting because Execute context was cancelled.");
            setStatus(stopPendingStatus());
            changes(currentStatus());
            break;
        }
        logger::debug("execute management routine command", {{"cmd", request->Cmd}});
        if (request->Cmd == SCM::kControlStop || request->Cmd == SCM::kControlShutdown) {
            setStatus(stopPendingStatus());
            changes(currentStatus());
            cancel();
            elog().Info(1, "Execute management routine Stop/Shutdown");
            logger::info("Execute management routine Stop/Shutdown");
            break;
        }
        if (request->Cmd == SCM::kControlInterrogate) {
            changes(currentStatus());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            changes(currentStatus());
            continue;
        }
        elog().Error(1, "Execute management routine: unexpected control request #" + requestText(*request));
        logger::info("Execute management routine: unexpected control request", {{"request", requestText(*request)}});
    }
    std::this_thread::sleep_for(managementPause_);
    logger::info("KYVListener.Execute: management routine ending");
    cancel();
}

} // namespace kyv::agent::kyvservice

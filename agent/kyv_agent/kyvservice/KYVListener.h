#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/kyv_agent/kyvservice/KyvService.h"
#include "agent/messenger/broker/BoundedQueue.h"
#include "platform/services/ServiceControlManager.h"

namespace kyv::agent::kyvservice {

using Status = platform::ServiceControlManager::Status;

// A control request as the service dispatcher or the console hands it over.
struct ChangeRequest {
    uint32_t Cmd = 0;
    uint32_t EventType = 0;
    Status CurrentStatus;
};

using ChangeRequests = broker::BoundedQueue<ChangeRequest>;
using ChangeRequestsPtr = std::shared_ptr<ChangeRequests>;
// Takes each status the handler reports.
using StatusReporter = std::function<void(const Status&)>;

Status startPendingStatus();
Status runningStatus();
Status stopPendingStatus();
// The status as the event sink shows it: its fields in decimal, in braces.
std::string statusText(const Status& status);

// The service handler: runs the worker and a management routine that answers
// the control requests, until a stop request or the worker's own return.
class KYVListener {
public:
    explicit KYVListener(KyvService service,
                         std::chrono::steady_clock::duration managementPause = std::chrono::seconds(5))
        : service_(std::move(service)), managementPause_(managementPause)
    {
    }

    // The service-specific exit code of a worker that ended on a failure.
    static constexpr uint32_t kWorkerFailed = 1;

    // Called once; returns (service-specific exit code flag, Windows exit
    // code): (false, 0) after a stop or a clean end of the worker,
    // (true, kWorkerFailed) when the worker ended on a failure.
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, const ChangeRequestsPtr& requests,
                                      const StatusReporter& changes);

private:
    void setStatus(const Status& status);
    Status currentStatus();
    void management(const ContextPtr& ctx, const CancelFunc& cancel, const ChangeRequestsPtr& requests,
                    const StatusReporter& changes);

    KyvService service_;
    std::chrono::steady_clock::duration managementPause_;
    std::mutex statusMutex_;
    Status current_;
};

} // namespace kyv::agent::kyvservice

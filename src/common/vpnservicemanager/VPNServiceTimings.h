#pragma once

#include <chrono>
#include <functional>

// The intervals and the clock of the core-service client, in one place so
// that a test can shorten them before the client is created.
struct VPNServiceTimings {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds reconnect{3000};
    std::chrono::milliseconds receiveWatchdog{20000};
    std::chrono::milliseconds statusRequest{60000};
    std::chrono::milliseconds logCollectTick{60000};
    std::chrono::milliseconds writeWait{500};
    // How long a waiting sender waits for a connection before it gives up.
    std::chrono::milliseconds connectWaitLimit{60000};
    // One step of getOperationResult.
    std::chrono::milliseconds operationResultStep{1000};
    // The shutdown wait: resend the disconnect, restart the core service.
    std::chrono::milliseconds disconnectResend{1000};
    std::chrono::milliseconds coreRestartAfter{30000};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    static VPNServiceTimings& current();
};

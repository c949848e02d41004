#pragma once

#include "corelib/KYVAPIs.h"
#include "corelib/KYVHTTP.h"

#include <array>
#include <cstdint>

class VTCurl;

// The two ways the direct path of a back-end job sends its request: a GET
// through the call runner, or a POST through the retry loop below. What
// they need of the server comes in as hooks, so that they can be used and
// tested without it.
class BackendCalls {
public:
    // Request time-out by attempt index; a wait is T[attempt] / 1000 plus
    // the jitter drawn once per call.
    static constexpr std::array<int32_t, 8> kTimeoutTable = KYVAPIs::kTimeoutTable;

    struct Hooks {
        KYVAPIs::NotifyCallback notify;
        KYVAPIs::FlagCallback startupOrConnecting;
        KYVAPIs::FlagCallback connectingOrPaused;
        KYVAPIs::ActionCallback verifyDns;
        KYVAPIs::ActionCallback checkIPSecAdapter;
        KYVAPIs::ActionCallback removeBadRoutes;
        KYVAPIs::RetryNowCallback retryNow;
        // Re-reads the developer overrides before each request.
        KYVAPIs::ActionCallback refreshDevSettings;
    };

    BackendCalls(VTCurl& client, Hooks hooks);

    ApiResponse getApiResponse(const ApiRequest& request, bool repairNetwork, bool requireBody);
    ApiResponse postApiResponse(const ApiRequest& request, bool requireBody, bool retry);
    // Retries until a final reply, a 401, a server error (after one wait)
    // or the process's exit; with retry false a failure comes back at once.
    ApiResponse postWithRetry(ApiRequest request, bool requireBody, VTCurl& client, bool notifyFrontEnd,
                              bool interruptible, bool retry);

private:
    VTCurl& m_client;
    Hooks m_hooks;
};

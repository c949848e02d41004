#pragma once

#include "core/sync/HttpHealthCheck.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One pass over the policy's HTTP health checks: the entries are requested
// in order and the first that answers its status proves the tunnel healthy.
// Enough fully failed passes in a row raise a flag for the analyzers and
// reconnect the tunnel; a name that does not resolve is handed to the DNS
// settings check.
class HttpHealthChecks {
public:
    // The transfer's error code when a name could not be resolved.
    static constexpr int32_t kCouldNotResolveHost = 6;

    // The server's members a pass reads and writes; the home policy replaces
    // the list under listMutex while a pass may run.
    struct Members {
        std::mutex& listMutex;
        const std::vector<HttpHealthCheck>& list;
        const std::atomic<int32_t>& timeoutSeconds;
        const std::atomic<int32_t>& failCount;
        std::atomic<int32_t>& failures;
        std::atomic<bool>& healthCheckFail;
        std::atomic<bool>& healthCheckFailDns;
    };
    struct Hooks {
        // One GET of the url; true when it answered the expected status.
        // result: the transfer's error code, 0 when it completed.
        std::function<bool(const std::string& url, int32_t timeoutSeconds, int32_t expected, int32_t& result)> check;
        std::function<void()> verifyDns;
        std::function<bool()> connected;
        std::function<void()> reconnect;
        // The setting "disableHTTPHealthChecks".
        std::function<std::string()> disableSetting;
    };

    HttpHealthChecks(Members members, Hooks hooks) : m_members(members), m_hooks(std::move(hooks)) { }

    void runPass();

private:
    Members m_members;
    Hooks m_hooks;
};

#pragma once

#include "core/sync/ApiJob.h"
#include "core/sync/FilterFetch.h"
#include "core/sync/GrowingWait.h"

#include <atomic>
#include <functional>
#include <string>

class LztPolicy;
struct json_object;

// The LAN zero trust job: sends the device's local network description and
// receives whether LAN zero trust is enabled, whether the user may pause
// it, the blocked and tunnel ranges and the port exceptions. The lists go
// into the policy; whenever anything changed the network protection
// rebuilds the LAN zero trust filters and routes.
class LanZeroTrustJob {
public:
    static constexpr const char* kUrl = "https://%s/v2/agent/lzt";

    struct Hooks {
        // The interface parameters in their full form.
        std::function<std::string()> interfaceParams;
        // The server's LAN zero trust state (the status holds its lock).
        std::function<bool(bool)> setLztCanDisable;
        std::function<bool()> lztCanDisable;
        std::function<bool()> isLztPausedByUser;
        std::function<bool(bool)> setLZT;
        std::function<bool()> lztEnforcing;
        std::function<void()> clearLztPause;
        std::function<void()> sendLztStatus;
        // The network protection, in the order of a rebuild; the apply
        // replaces the filters there.
        std::function<void()> removeLZTRoutes;
        std::function<void()> addZeroTrustFirewallRules;
        // The test harness's canned reply and status files; empty otherwise.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    struct Members {
        std::atomic<bool>& lztDisabledBySubscription;
        std::atomic<bool>& lztEnabled;
        LztPolicy& policy;
    };

    LanZeroTrustJob(JobEnvironment environment, Members members, Hooks hooks);
    LanZeroTrustJob(const LanZeroTrustJob&) = delete;
    LanZeroTrustJob& operator=(const LanZeroTrustJob&) = delete;

    void run();
    // One pass; false when the thread is to end.
    bool runOnce();

private:
    enum class Applied { Done,
                         Exiting };

    // The common loop's trigger, precondition and log settings, with this
    // job's pass once they let it run.
    ApiJob::Spec jobSpec();
    bool pass(Conditional& trigger);
    FilterFetch::Route route();
    Applied apply(Conditional& trigger, const std::string& text);
    bool readLists(json_object* document);

    JobEnvironment m_env;
    Members m_members;
    Hooks m_hooks;
    // The wait before a document without "enabled" is fetched again.
    GrowingWait m_missingEnabledWait;
    ApiJob m_job;
};

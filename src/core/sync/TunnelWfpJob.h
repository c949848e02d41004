#pragma once

#include "core/sync/ApiJob.h"
#include "core/sync/FilterFetch.h"

#include <functional>
#include <string>

class TunnelPolicy;
struct json_object;

// The tunnel firewall job: sends the device's local network description
// and receives the ranges the tunnel adapters permit and deny and the
// ranges the local adapters deny. The lists go into the tunnel policy;
// whenever anything changed the network protection rebuilds the tunnel
// filter rules.
class TunnelWfpJob {
public:
    static constexpr const char* kUrl = "https://%s/v1/agent/tunnelWFP";

    struct Hooks {
        // The interface parameters in their full form, sent also when empty.
        std::function<std::string()> interfaceParams;
        // The network protection's rebuild: the filters of the sets replace
        // those before them.
        std::function<void()> reloadTunnelFirewallRules;
        // The test harness's canned reply and status files; empty otherwise.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    TunnelWfpJob(JobEnvironment environment, TunnelPolicy& policy, Hooks hooks);
    TunnelWfpJob(const TunnelWfpJob&) = delete;
    TunnelWfpJob& operator=(const TunnelWfpJob&) = delete;

    void run();
    // One pass; false when the thread is to end.
    bool runOnce();

private:
    // The common loop's trigger, precondition and log settings, with this
    // job's pass once they let it run.
    ApiJob::Spec jobSpec();
    bool pass(Conditional& trigger);
    FilterFetch::Route route();
    bool apply(Conditional& trigger, const std::string& text);

    JobEnvironment m_env;
    TunnelPolicy& m_policy;
    Hooks m_hooks;
    ApiJob m_job;
};

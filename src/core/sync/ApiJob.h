#pragma once

#include "corelib/KYVHTTP.h"

#include <cstdint>
#include <functional>
#include <string>

class BackendCalls;
class Conditional;
class VerificationState;
class VTCurl;

// What every back-end job uses of the server.
struct JobEnvironment {
    std::function<Conditional&(ApiId)> trigger;
    std::function<std::string()> udid;
    std::function<bool()> initialized;
    VerificationState* verification = nullptr;
    BackendCalls* backend = nullptr;
    // The agent's bridge is reached through this client.
    VTCurl* client = nullptr;
    // Reads and lowers the API's refresh-cache request.
    std::function<bool(ApiId)> takeRefreshCache;
    // Asks the agent to refresh its cache on the API's next bridge call.
    std::function<void(ApiId)> raiseRefreshCache;
    // The pause after a server error.
    std::function<void()> afterServerError;
    // Re-reads the developer overrides.
    std::function<void()> refreshDevSettings;
    // Reads and lowers the API's retry-now flag.
    std::function<bool(ApiId)> retryNow;
};

// The pattern every back-end job follows: it sleeps on its trigger, checks
// its preconditions, asks the agent's bridge when the agent link is in use
// and the back end otherwise, writes its statistics records, sorts the
// result (success, 401, server error, other) and lowers its trigger,
// stamping the time only after a success. A job adds only its request and
// its reply handling.
class ApiJob {
public:
    enum class Wrapper { Get,
                         Post };

    struct Spec {
        ApiId id = Untracked;
        // Begins the job's log lines ("getHome").
        std::string method;
        // The API's name in ">>>> Fetching API " lines.
        std::string apiName;
        // The category of the statistics records.
        std::string category;
        std::string route;
        // The URL template ("https://%s/v1/agent/home"); a setting that is
        // not empty replaces it.
        std::string urlTemplate;
        std::string urlSetting;
        Wrapper wrapper = Wrapper::Get;
        bool repairNetwork = true;
        bool requireBody = true;
        bool retry = true;
        bool needsVerified = true;
        // A precondition failure is logged the first time and every N-th.
        int logEvery = 20;
        // The count of precondition failures starts again once they hold.
        bool recountPreconditionFailures = false;
        // The Warn line after a server error.
        std::string failureLine;
        // Some jobs treat an agent 401 like any other bad status.
        bool agentUnauthorizedVerifies = true;
        // Replies with key material or credentials are not logged.
        bool logReply = true;
        // False for a report whose bridge answer carries nothing: a 2xx is
        // taken as it is, without parsing or touching the verification state.
        bool agentReplyRead = true;

        // The body of the agent request; empty for a GET-style route.
        std::function<std::string()> agentBody;
        // Adds the job's form and canned-reply files to the direct request.
        std::function<void(ApiRequest&)> prepare;
        // The reply of a good answer (JSON on the agent path); true when it
        // was taken, which stamps the trigger.
        std::function<bool(const std::string& body)> handleReply;
        // A direct answer that is neither a success, a 401 nor a server error.
        std::function<void(const ApiResponse&)> otherStatus;
        // A job with a request of its own: its pass once the preconditions
        // hold, in place of the paths above and their ">>>> Fetching API "
        // line; false when the thread is to end.
        std::function<bool(Conditional& trigger)> pass;
    };

    ApiJob(Spec spec, JobEnvironment environment);

    // The thread body: passes until the process exits.
    void run();
    // Waits for the trigger and answers it once; false when the process is
    // exiting. A precondition failure leaves the trigger raised.
    bool runOnce();

    const Spec& spec() const { return m_spec; }

    // The interface parameters of a job that cannot ask without them, built
    // again every 100 ms until there are some; the failure line is written
    // on the first failure and then every 20th, or a machine without a
    // gateway would write it ten times a second. Empty when the process
    // exits first.
    static std::string awaitInterfaceParams(const std::function<std::string()>& build, const std::string& failureLine);

private:
    bool preconditionsHold();
    void agentPath(Conditional& trigger, const std::string& udid);
    void directPath(Conditional& trigger);
    void finish(Conditional& trigger, bool success);

    Spec m_spec;
    JobEnvironment m_env;
    int64_t m_preconditionFailures = 0;
};

#pragma once

#include "core/sync/AgentFetch.h"
#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

class Conditional;

// The fetch that the LAN zero trust and tunnel firewall jobs share. On the
// direct path the request is sent up to 101 times. A server error lowers the trigger
// (so nobody waits on it) and pauses one to two minutes; a reply that is
// not JSON is sent again after a wait that doubles from 1 to 64 seconds;
// a 429 waits for its Retry-After; a 401 ends the pass unverified.
class FilterFetch {
public:
    static constexpr int kAttempts = 101;

    struct Texts {
        // The statistics records' API name.
        const char* category;
        const char* serverFailure;
        const char* malformed;
        const char* noResponse;
        // Followed directly by the status number.
        const char* unexpected;
        const char* gaveUp;
        // Whether giving up writes a failure record.
        bool recordGiveUp;
    };

    // Where a filter job asks.
    struct Route {
        ApiId id = Untracked;
        // The URL template; a setting that is not empty replaces it.
        const char* urlTemplate = "";
        const char* urlSetting = "";
        AgentFetch::Options agent;
        // The test harness's canned reply and status files; empty otherwise.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    enum class Outcome { Document,
                         Ended,
                         Exiting };

    FilterFetch(JobEnvironment& environment, const Texts& texts) : m_env(environment), m_texts(texts) { }

    // Document: body holds the JSON reply. Ended: the pass is over and the
    // trigger lowered. Exiting: the thread is to end, the trigger lowered.
    Outcome run(const ApiRequest& request, Conditional& trigger, std::string& body);
    // A filter job's pass with these parameters, over the agent bridge when
    // the agent link is in use and directly otherwise. The document goes to
    // take, whose answer (false when the thread is to end) the direct path
    // passes on; any other end lowers the trigger. False when the thread is
    // to end.
    bool pass(const Route& route, Conditional& trigger, const std::string& params,
              const std::function<bool(const std::string& document)>& take);

private:
    JobEnvironment& m_env;
    const Texts& m_texts;
};

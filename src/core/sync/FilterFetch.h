#pragma once

#include "core/sync/ApiJob.h"

#include <string>

class Conditional;

// The direct path that the LAN zero trust and tunnel firewall jobs share:
// the request is sent up to 101 times. A server error lowers the trigger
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

    enum class Outcome { Document,
                         Ended,
                         Exiting };

    FilterFetch(JobEnvironment& environment, const Texts& texts) : m_env(environment), m_texts(texts) { }

    // Document: body holds the JSON reply. Ended: the pass is over and the
    // trigger lowered. Exiting: the thread is to end, the trigger lowered.
    Outcome run(const ApiRequest& request, Conditional& trigger, std::string& body);

private:
    JobEnvironment& m_env;
    const Texts& m_texts;
};

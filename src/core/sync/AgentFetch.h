#pragma once

#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

// The agent bridge's side of the jobs that fetch one document: one call to
// the job's route, answered by a JSON document, a 401 or a failure (a body
// that is not JSON or any other status), with the statistics records and
// log lines of each. The jobs differ only in the options.
class AgentFetch {
public:
    enum class Unauthorized {
        // A failure record; the verification state stays.
        Recorded,
        // The device is unverified, then a failure record.
        Unverifies,
        // The device is unverified, without a record.
        UnverifiesUnrecorded
    };

    struct Options {
        ApiId id = Untracked;
        // The statistics records' API name.
        const char* category = "";
        // Begins the log lines ("getLzt").
        const char* method = "";
        const char* route = "";
        Unauthorized unauthorized = Unauthorized::Unverifies;
        // Whether a bad status writes its failure record before its lines.
        bool recordBeforeLines = false;
        // Whether a document's reply line comes before its success record.
        bool replyLineFirst = false;
        // False when the reply line of a document is to carry nothing.
        bool logDocument = true;
        // The reply as it may reach a log line; as it is when empty.
        std::function<std::string(const std::string&)> redact;
    };

    enum class Outcome { Document,
                         Unauthorized,
                         Failed };

    AgentFetch(JobEnvironment& environment, Options options) : m_env(environment), m_options(std::move(options)) { }

    // The request's body is built once the call is recorded. Document: reply
    // holds the JSON document; otherwise whatever the bridge answered.
    Outcome run(const std::function<std::string()>& requestBody, std::string& reply);

private:
    std::string loggable(const std::string& text) const;

    JobEnvironment& m_env;
    Options m_options;
};

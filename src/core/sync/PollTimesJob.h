#pragma once

#include "core/sync/ApiJob.h"

#include <cstdint>

class PollTimeTable;

// The poll-time job: fetches the back end's poll-time document and updates
// the rows of the table the refresh scheduler reads. The direct path
// retries on its own with the attempt table; the agent path is asked once
// per firing.
class PollTimesJob {
public:
    PollTimesJob(JobEnvironment environment, PollTimeTable& table);

    void run();
    // One pass; false when the process is exiting.
    bool runOnce();

    static constexpr const char* kUrl = "https://%s/v1/agent/polltimes";

private:
    void agentPath(const std::string& udid);
    void directPath();
    void applyDocument(const std::string& body);

    JobEnvironment m_env;
    PollTimeTable& m_table;
    int64_t m_jitter;
    uint32_t m_attempt = 0;
    // Tenths of a second; doubles after each reply that is not JSON.
    int64_t m_invalidWait = 10;
    int64_t m_preconditionFailures = 0;
};

#pragma once

#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

class BackendHosts;
class ServerNames;

// The server-name job: asks the agent and the back end which hosts the
// device uses, stores them for the other jobs and tells the front ends the
// authentication and API hosts (code 33). It runs before enrolment too.
class ServerNameJob {
public:
    struct Hooks {
        std::function<void(int code, int64_t value, const char* text)> notify;
        std::function<void()> refreshDevSettings;
        // One discovery (the agent, then the back end).
        std::function<ServerNames()> discover;
    };

    ServerNameJob(JobEnvironment environment, BackendHosts& hosts, Hooks hooks);

    void run();
    // One answered trigger; false when the process is exiting.
    bool runOnce();

    // The text of code 33: {"auth":"<auth>", "api":"<api>"}, each value
    // written by the JSON library.
    static std::string serversText(const std::string& auth, const std::string& api);

private:
    JobEnvironment m_env;
    BackendHosts& m_hosts;
    Hooks m_hooks;
};

#pragma once

#include "core/sync/ApiJob.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The current users report: every five seconds it reads the signed-in
// sessions and, when the list of users differs from the last one the back
// end (or the agent) accepted, tells the front end whether several users
// are on (code 21), reports the users with their UPNs and asks the identity
// job to refresh. A UPN is looked up once per user for the thread's life.
class ExitWake;

class UsersJob {
public:
    static constexpr const char* kUrlTemplate = "https://%s/v1/agent/users";
    static constexpr size_t kMostUsers = 3;
    static constexpr std::chrono::milliseconds kPause{5000};

    struct Hooks {
        // The thread is to end (the clean-up's stop), and the wake its
        // change notifies, which ends the pause between cycles.
        std::function<bool()> stop;
        ExitWake* stopWake = nullptr;
        std::chrono::milliseconds pause = kPause;
        std::function<void(int code, int64_t value)> notify;
        // The UPN of domain\user in the identity-store caches; empty when none.
        std::function<std::string(const std::string& domain, const std::string& user)> identityName;
    };

    UsersJob(JobEnvironment environment, Hooks hooks);

    void run();
    // One cycle with its pause; false when the thread is to end.
    bool runOnce();

    // The signed-in users, sorted, as the report's JSON text.
    std::string usersReport();

private:
    bool ended();
    std::string upnOf(const std::string& user, const std::string& domain);
    // False after a server error on the direct path (no identity refresh).
    bool send(const std::string& report);
    // False when the thread is to end.
    bool pause();

    JobEnvironment m_env;
    Hooks m_hooks;
    std::map<std::string, std::string> m_accounts;
    std::map<std::string, std::string> m_identities;
    std::string m_lastAccepted;
    int64_t m_preconditionFailures = 0;
};

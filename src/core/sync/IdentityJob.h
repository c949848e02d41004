#pragma once

#include "core/sync/ApiJob.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ReauthTimer;

// The identity job: asks who the device's user is and how strongly they
// signed in, keeps the start-paused policy of their traffic policy, and arms
// the re-authentication timer so that MFA is asked for before the single
// sign-on expires. It also holds the log-out job, which ends a strong login.
class IdentityJob {
public:
    // The server's members this job writes; other threads read them.
    struct Members {
        std::atomic<bool>& hasIdentityProvider;
        std::atomic<bool>& vpnLogout;
        std::atomic<int32_t>& authLevel;
        std::mutex& emailMutex;
        std::string& email;
        std::atomic<int64_t>& ssoExpiry;
        std::atomic<bool>& startPaused;
        std::atomic<bool>& startPausedKnown;
        std::atomic<bool>& ssoEnabled;
    };
    struct Hooks {
        std::function<bool()> pausedUntilRestart;
        std::function<void()> sendIdentityStatus;
        // The canned reply file of the test harness; empty otherwise.
        std::function<std::string()> cannedReply;
        // Seconds since 1970.
        std::function<int64_t()> now;
    };

    IdentityJob(JobEnvironment environment, Members members, ReauthTimer& timer, Hooks hooks);

    void run();
    // One answered trigger; false when the process is exiting.
    bool runOnce();

    // The log-out worker's pass; false when the process is exiting.
    bool runLogoutOnce();
    void runLogout();

    // "%Y-%m-%dT%TZ" as UTC seconds; false when it does not parse.
    static bool parseUtc(const std::string& text, int64_t& seconds);

private:
    bool preconditionsHold();
    void agentPath(Conditional& trigger);
    void directPath(Conditional& trigger);
    void apply(json_object* document, Conditional& trigger);
    void applyLevel(json_object* document);

    JobEnvironment m_env;
    Members m_members;
    ReauthTimer& m_timer;
    Hooks m_hooks;
    // The wait after a reply that is not JSON, in 100 ms units.
    int m_retryWait = 10;
    int64_t m_logoutPreconditionFailures = 0;
};

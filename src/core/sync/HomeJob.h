#pragma once

#include "core/sync/ApiJob.h"

#include <atomic>
#include <functional>
#include <string>

class HomePolicy;

// The home policy job: fetches the device's home document through the
// agent's bridge or from the back end and has it applied. Replies that
// cannot be applied are fetched again after a wait that doubles from 1 to
// 64 seconds.
class HomeJob {
public:
    struct Hooks {
        // The interface parameters in their short form (gateway only).
        std::function<std::string()> interfaceParams;
        // Re-reads the bridge's secret and CA before a fetch.
        std::function<void(const std::string& udid)> initAgent;
        // Keeps the reply text where other threads read it.
        std::function<void(const std::string&)> storeResponse;
        // The test harness's canned reply and status files; empty otherwise.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    HomeJob(JobEnvironment environment, std::atomic<bool>& delayNextHome, HomePolicy& policy, Hooks hooks);

    void run();
    // One answered trigger; false when the thread is to end.
    bool runOnce();

    // The text with the value of every "uninstallKey" member left out, for
    // the log.
    static std::string withoutUninstallKey(const std::string& text);

private:
    bool preconditionsHold();
    void agentPath(Conditional& trigger, const std::string& udid, const std::string& params);
    bool directPath(Conditional& trigger, const std::string& params);
    void applyReply(Conditional& trigger, json_object* document);
    // Sleeps the retry wait and doubles it; the trigger stays raised.
    void waitToRetry();

    JobEnvironment m_env;
    std::atomic<bool>& m_delayNextHome;
    HomePolicy& m_policy;
    Hooks m_hooks;
    // In 100 ms units.
    int m_retryWait = 10;
    int64_t m_preconditionFailures = 0;
};

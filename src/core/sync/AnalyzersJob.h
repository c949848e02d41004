#pragma once

#include "core/sync/AnalyzerChecks.h"
#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

class Notifyer;
struct json_object;

// The analyzers job: fetches the checks the back end wants run, runs the
// ones it knows, shows each failure (and each passed flag check) in the
// front end with the back end's title and message, and posts the failed
// codes to the back end. With both the tunnel adapter's and the CA
// certificate's installation failed it pauses the connection until the
// service restarts. A fetch without a usable list backs off 1, 2, 4 ... 64 s.
class AnalyzersJob {
public:
    static constexpr int kFirstBackoff = 10;
    static constexpr int kBackoffLimit = 640;

    struct Hooks {
        Notifyer* server = nullptr;
        std::function<bool()> wintunFailed;
        std::function<bool()> certificateInstallFailed;
        // Posts the report straight to the back end.
        std::function<void(const std::string& report)> postReport;
        // Hands a command line to the command dispatcher.
        std::function<void(const std::string& command)> command;
        std::function<std::string()> cannedReply;
    };

    AnalyzersJob(JobEnvironment environment, AnalyzerChecks::Table table, Hooks hooks);
    AnalyzersJob(const AnalyzersJob&) = delete;
    AnalyzersJob& operator=(const AnalyzersJob&) = delete;

    void run();
    // One answered trigger; false when the process is exiting.
    bool runOnce();

    // The shown text of a failed or passed check: {"title":..,"message":..}.
    static std::string notificationText(const std::string& title, const std::string& message);

private:
    // The common loop's trigger, precondition and log settings, with this
    // job's pass once they let it run.
    ApiJob::Spec jobSpec();
    bool pass(Conditional& trigger);
    // The reply text when it is JSON; empty otherwise. False when the
    // thread is to end.
    bool fetchThroughAgent(std::string& reply);
    bool fetchDirect(Conditional& trigger, std::string& reply, bool& serverError);
    void runList(json_object* list);

    JobEnvironment m_env;
    AnalyzerChecks::Table m_table;
    Hooks m_hooks;
    int m_backoff = kFirstBackoff;
    ApiJob m_job;
};

#pragma once

#include "core/sync/ApiJob.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct json_object;

// The vital-signs report: which product services run, the tunnel's state and
// endpoint, the single-sign-on switches and, while the heartbeat to the
// agent fails, a diagnostic snapshot of the agent link, rebuilt at most once
// an hour. It goes to the agent's bridge when the link is usable, else
// straight to the back end; the reply carries nothing.
class VitalSignsJob {
public:
    static constexpr const char* kUrlTemplate = "https://%s/v1/agent/vitalsigns";
    static constexpr const char* kDiagnosticMember = "Heartbeat failed! buildQuellixDiagnosticJson Resulting JSON";
    static constexpr const char* kDiagnosticError = "Heartbeat failed! buildQuellixDiagnosticJson: ERROR getting JSON";
    static constexpr int64_t kDiagnosticSeconds = 3600;
    // Direct attempts of one report that end in a 429 or an unexpected status.
    static constexpr int kRetryBudget = 10;

    struct Vpn {
        int state = 0;
        int type = 0;
        std::string server;
        int32_t port = 0;
    };

    struct Hooks {
        std::function<bool(const std::string& service)> serviceRunning;
        // Empty when there is no connection object.
        std::function<std::optional<Vpn>()> vpn;
        // The agent-link diagnostic object (the caller's to release), or null.
        std::function<json_object*()> diagnostic;
        std::function<bool()> ssoEnabled;
        // Wall-clock seconds.
        std::function<int64_t()> now;
    };

    VitalSignsJob(JobEnvironment environment, Hooks hooks);
    ~VitalSignsJob();
    VitalSignsJob(const VitalSignsJob&) = delete;
    VitalSignsJob& operator=(const VitalSignsJob&) = delete;

    void run();
    // One answered trigger; false when the process is exiting.
    bool runOnce();

    // The report's text, members in the back end's order.
    std::string buildReport();
    static std::string mapApplicationName(const std::string& service);
    json_object* servicesStateJson();
    json_object* checkVitalsVpn();
    // The direct path; true when the back end took the report.
    bool sendApiVitalSigns(const std::string& urlTemplate, ApiId id, const std::string& body);

private:
    bool preconditionsHold();
    bool sendThroughAgent(const std::string& body);

    JobEnvironment m_env;
    Hooks m_hooks;
    std::string m_url;
    json_object* m_diagnostic = nullptr;
    int64_t m_diagnosticTime = 0;
    int m_failures = 0;
};

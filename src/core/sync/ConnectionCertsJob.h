#pragma once

#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

class VTVPNConn;

// The connection certificates job: fetches the IPsec client certificate,
// its private key and its CA, and hands the three to the VPN connection,
// which installs them when it connects over IPsec. The private key never
// reaches a log line.
class ConnectionCertsJob {
public:
    static constexpr const char* kUrl = "https://%s/v1/agent/conCerts";

    struct Hooks {
        // Null while there is no connection object.
        std::function<VTVPNConn*()> connection;
        // The canned reply's body and status files of the test harness.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    ConnectionCertsJob(JobEnvironment environment, Hooks hooks);
    ConnectionCertsJob(const ConnectionCertsJob&) = delete;
    ConnectionCertsJob& operator=(const ConnectionCertsJob&) = delete;

    void run();
    // One answered trigger; false when the job ends with the process.
    bool runOnce();

private:
    enum class Fetch { Taken,
                       Failed,
                       Exiting };

    // The common loop's trigger, precondition and log settings, with this
    // job's pass once they let it run.
    ApiJob::Spec jobSpec();
    bool pass(Conditional& trigger);
    Fetch agentPath(std::string& body);
    Fetch directPath(Conditional& trigger, std::string& body);
    void take(const std::string& body);

    JobEnvironment m_env;
    Hooks m_hooks;
    ApiJob m_job;
};

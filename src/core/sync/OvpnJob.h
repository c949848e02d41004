#pragma once

#include "core/sync/ApiJob.h"
#include "core/sync/GrowingWait.h"

#include <functional>
#include <string>

class VTVPNConn;
struct json_object;

// The OpenVPN profile job: fetches the device's OpenVPN material (the
// profile text, the tunnel's user name and password, the gateway servers),
// records the servers, hands the credentials to the VPN connection and has
// the profile file written. The password never reaches a log line.
class OvpnJob {
public:
    static constexpr const char* kUrl = "https://%s/v3/agent/ovpnfile";

    struct Hooks {
        // The interface parameters in their full form; empty without a gateway.
        std::function<std::string()> interfaceParams;
        // Null while there is no connection object.
        std::function<VTVPNConn*()> connection;
        // Records the gateway servers of the reply's "connection" object.
        std::function<void(json_object* connection)> parseServers;
        std::function<void(const std::string& profile)> storeProfile;
        // Writes the stored profile to the profile file.
        std::function<void()> writeProfile;
        // The canned reply's body and status files of the test harness.
        std::function<std::string()> cannedReply;
        std::function<std::string()> cannedCode;
    };

    OvpnJob(JobEnvironment environment, Hooks hooks);
    OvpnJob(const OvpnJob&) = delete;
    OvpnJob& operator=(const OvpnJob&) = delete;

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
    Fetch directPath(const std::string& params, std::string& body);
    // False when the job ends with the process.
    bool take(Conditional& trigger, const std::string& body);

    JobEnvironment m_env;
    Hooks m_hooks;
    // The retry wait; it grows over bodies that are not JSON and replies without a profile, and starts again
    // once a profile was taken or a fetch failed.
    GrowingWait m_retryWait;
    ApiJob m_job;
};

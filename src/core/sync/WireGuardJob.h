#pragma once

#include "core/server/DevOverrides.h"
#include "core/sync/ApiJob.h"
#include "core/sync/GrowingWait.h"
#include "core/sync/GatewayServers.h"

#include <cstdint>
#include <functional>
#include <string>

class VTVPNConn;
struct json_object;

// The WireGuard configuration job: fetches the device's tunnel document (the
// configuration text with its keys, the gateways, ports, routes and DNS
// servers) and hands it to the VPN connection twice: as separate values for
// the in-core tunnel and as one JSON text, with the local forced-node
// overrides and DNS choices applied, for the agent's tunnel. It also
// records the gateway to connect to. The configuration text holds the
// device's private key and never reaches a log line.
class WireGuardJob {
public:
    static constexpr const char* kUrl = "https://%s/v1/agent/wireguardfile";

    struct Hooks {
        // The interface parameters in their full form; empty without a gateway.
        std::function<std::string()> interfaceParams;
        // Null while there is no connection object.
        std::function<VTVPNConn*()> connection;
        std::function<DevOverrides::ForcedNode()> forcedNode;
        // The home policy's DNS server, used when the reply names none.
        std::function<std::string()> dnsIP;
        std::function<bool()> useLocalDns;
    };

    WireGuardJob(JobEnvironment environment, GatewayServers servers, Hooks hooks);
    WireGuardJob(const WireGuardJob&) = delete;
    WireGuardJob& operator=(const WireGuardJob&) = delete;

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
    Fetch agentPath(const std::string& params, std::string& body);
    Fetch directPath(const std::string& params, std::string& body);
    // False when the job ends with the process.
    bool take(Conditional& trigger, const std::string& body);
    void recordClosestServer(const DevOverrides::ForcedNode& forced, const std::vector<std::string>& gateways,
                             const std::vector<std::string>& ports);

    JobEnvironment m_env;
    GatewayServers m_servers;
    Hooks m_hooks;
    // The retry wait; it grows over bodies that are not JSON and replies without a configuration, and starts
    // again once a configuration was taken or a fetch failed.
    GrowingWait m_retryWait;
    ApiJob m_job;
};

// Applies the local overrides to a WireGuard reply in place: the forced
// gateway address (into "connection"."connect", when the reply has that
// object), port ("ports") and gateway public key (every "PublicKey = " line
// of "wireguard"); the policy's DNS server when the reply names none and the
// device does not keep its own; and "dnsSuffix" and "useLocalDns". An empty
// override is left out.
void applyWireguardOverrides(json_object* reply, const std::string& forcedIp, const std::string& forcedPort,
                             const std::string& forcedPublicKey, const std::string& dnsServer,
                             const std::string& dnsSuffix, bool useLocalDns);

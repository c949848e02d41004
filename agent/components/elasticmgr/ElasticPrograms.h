#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/components/elasticmgr/ElasticMessages.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::elasticmgr {

// The Elastic Agent's version; -1 for a part that could not be read.
struct ElasticVersion {
    std::int64_t major = -1;
    std::int64_t minor = -1;
    std::int64_t patch = -1;

    std::string text() const;
};

// The installed Elastic Agent and Elastic Endpoint as the exchange reports
// them, and the running of their commands.
class ElasticPrograms {
public:
    static constexpr const char* kInstallRoot = "C:\\Program Files\\Elastic";
    static constexpr const char* elasticAgentFullPath = "C:\\Program Files\\Elastic\\Agent\\elastic-agent.exe";
    static constexpr const char* elasticEndpointFullPath = "C:\\Program Files\\Elastic\\Endpoint\\elastic-endpoint.exe";
    static constexpr const char* kAgentService = "Elastic Agent";
    static constexpr const char* kEndpointService = "ElasticEndpoint";
    static constexpr std::chrono::seconds kCommandLimit{600};

    // An error counts as not installed where only yes or no is needed.
    static Result<bool> elasticAgentInstalled();
    static Result<bool> elasticEndpointInstalled();
    // Both installed.
    static Result<bool> getInstalled();

    static Result<std::string> elasticAgentPolicyId(const ContextPtr& ctx);
    // Standard output followed by standard error, also when the run failed.
    static Result<std::string> elasticAgentStatus(const ContextPtr& ctx);
    static Result<EndpointProcesses> getProcesses();
    static Result<ElasticVersion> ElasticAgentVersion(const ContextPtr& ctx);
    static ElasticVersion parseElasticAgentVersion(const std::string& output);

    // The body of one exchange; every item is gathered, a failure is logged
    // and leaves its item empty.
    static PostData elasticfileRequestData(const ContextPtr& ctx, std::optional<std::vector<ActionResult>> results);

    // One Elastic command: the program, the action's command, its
    // arguments; the output records what it printed and how it ended.
    static Result<ActionOutput> processElasticInstruction(const ContextPtr& ctx, const std::string& program,
                                                          const ActionRequest& action);
    // Runs a command as one step: output, error output and exit code filled
    // in, " RunCommandContext error: " and the error added on failure.
    static Error runStep(const ContextPtr& ctx, const std::vector<std::string>& commandLine, ActionOutput& output);

    // Local time in RFC 3339 with whole seconds and the zone ("Z" for UTC).
    static std::string nowString();
};

} // namespace kyv::agent::elasticmgr

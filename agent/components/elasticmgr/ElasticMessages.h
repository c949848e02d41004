#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/typedefs/Result.h"

namespace kyv::agent::elasticmgr {

// The outcome of one step of an instruction, as the back end reads it.
struct ActionOutput {
    std::int64_t exitCode = 0;
    std::string resolvedAt; // empty while the step has not finished
    std::string stdErr;
    std::string stdOut;
    std::string startedAt;
    std::string stepName;
};

struct ActionResult {
    std::string commandID;
    std::vector<ActionOutput> actionOutputs;
};

// One instruction of the back end's reply; missing members read as empty.
struct ActionRequest {
    std::string command;
    std::string commandID;
    std::vector<std::string> commandLineArguments;
    bool lineBufferElasticStdout = false;
    std::map<std::string, std::string> kyvArguments;
    std::string type;

    // The member of "kyvArguments", empty when missing.
    std::string kyvArgument(const std::string& name) const;
};

struct Process {
    bool fda = false;
    bool running = false;
    std::string user;
};

struct EndpointProcesses {
    Process agent;
    Process endpoint;
    Process endpointExtension;
};

// The body of one exchange; members are written in this order.
struct PostData {
    // Null until the first successful exchange, then an array.
    std::optional<std::vector<ActionResult>> actionResults;
    std::string hostname;
    bool installed = false;
    std::string policyID;
    EndpointProcesses processes;
    std::string status;
    // "systemBoots" is always null: boot times are not gathered.
    std::string version;
};

// The JSON forms of the elasticfile exchange.
class ElasticMessages {
public:
    static std::string encode(const PostData& data);
    // The reply's "actions"; an empty or malformed body is an error.
    static Result<std::vector<ActionRequest>> decodeResponse(const std::string& body);
};

} // namespace kyv::agent::elasticmgr

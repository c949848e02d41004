/*
 * Reports what is known about the Elastic programs on this machine and runs Elastic commands as
 * recorded steps. elasticfileRequestData calls the service, policy, process, status and version
 * queries in turn and logs their errors itself, so one failed query does not stop the others. The
 * queries that start elastic-agent.exe first check that its service is installed. Commands take a
 * second path: processElasticInstruction builds the command line, and runStep runs it and fills in
 * the ActionOutput. The methods keep no state between calls except the compiled patterns.
 */
#include "agent/components/elasticmgr/ElasticPrograms.h"

#include <charconv>
#include <regex>

#include "agent/logger/LogText.h"
#include "agent/logger/Logger.h"
#include "agent/sys/Commands.h"
#include "agent/sys/Services.h"
#include "agent/sys/SystemInformation.h"
#include "platform/system/SystemInfo.h"

namespace kyv::agent::elasticmgr {

using namespace std::chrono_literals;

namespace {
// Groups 1 and 2 hold major and minor. Group 3 is the optional third part with its dot, group 4
// the same part without it, so "Binary: 8.15.3" gives "8", "15", ".3" and "3".
const std::regex& versionPattern()
{
    static const std::regex pattern(R"(Binary:\s+([0-9]+)\.([0-9]+)(\.([0-9]+))?)");
    return pattern;
}

// "(?m)^id:\s+(\S+)": the first line that begins with "id:".
std::optional<std::string> policyIdIn(const std::string& output)
{
    static const std::regex pattern(R"(id:\s+(\S+))");
    // Each pass tries the pattern at one line start only, because match_continuous pins the match
    // to that position; an indented "id:" or a "policy_id:" is passed over. In "a: 1\nid: abc" the
    // try at 0 fails, the newline is at 4, and the try at 5 yields "abc".
    for (std::size_t start = 0; start <= output.size();) {
        std::smatch match;
        auto from = output.begin() + static_cast<std::ptrdiff_t>(start);
        if (std::regex_search(from, output.end(), match, pattern, std::regex_constants::match_continuous))
            return match[1].str();
        std::size_t next = output.find('\n', start);
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return std::nullopt;
}

// Gives -1 for a group that did not take part in the match and for digits that do not fit in 64
// bits, so a bad part never looks like a real version number.
std::int64_t number(const std::ssub_match& part)
{
    if (!part.matched) return -1;
    std::string text = part.str();
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return -1;
    return value;
}

Result<Process> elasticProcessInfo(const std::string& image)
{
    // The result is filled in even when an error is returned: running depends on the pid lookup
    // alone, so a process whose user cannot be read still counts as running.
    Process out;
    auto pid = sys::SystemInformation::GetProcessPid(image);
    out.running = !pid.err;
    auto user = sys::SystemInformation::GetProcessUser(image);
    out.user = user.value;
    if (!pid.err && !user.err) return {out, {}};
    auto text = [](const Error& err) { return err ? err.text() : std::string("<nil>"); };
    return {out, Error::make("elasticProcessInfo: pid err: " + text(pid.err) + ": fda error: <nil>: user error: " + text(user.err))};
}
} // namespace

std::string ElasticVersion::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Result<bool> ElasticPrograms::elasticAgentInstalled()
{
    return sys::Services::IsServiceInstalled(elasticAgentFullPath, kAgentService);
}

Result<bool> ElasticPrograms::elasticEndpointInstalled()
{
    return sys::Services::IsServiceInstalled(elasticEndpointFullPath, kEndpointService);
}

Result<bool> ElasticPrograms::getInstalled()
{
    // The endpoint is asked about only after the agent query succeeded; an error from either gives
    // false together with the error.
    auto agent = elasticAgentInstalled();
    if (agent.err)
        return {false, Error::make("getInstalled: failed to get elastic agent installation status " + agent.err.text(), agent.err)};
    auto endpoint = elasticEndpointInstalled();
    if (endpoint.err)
        return {false, Error::make("getInstalled: failed to get elastic endpoint installation status " + endpoint.err.text(), endpoint.err)};
    return {agent.value && endpoint.value, {}};
}

Result<std::string> ElasticPrograms::elasticAgentPolicyId(const ContextPtr& ctx)
{
    if (!elasticAgentInstalled().value) return {{}, Error::make("elasticAgentPolicyId: elastic-agent not installed")};
    auto out = sys::Commands::RunCommandContextTimeout(ctx, {elasticAgentFullPath, "inspect"}, 120s);
    // A failed run is still searched if it printed anything, since the id may have come out before
    // the failure. Only a failed run with no output is reported as a failure to run.
    if (!out.err || !out.stdOut.empty()) {
        if (auto id = policyIdIn(out.stdOut)) return {*id, {}};
        return {{}, Error::make("elasticAgentPolicyId: Failed to find policyID in: " + out.stdOut)};
    }
    return {{}, Error::make("elasticAgentPolicyId: Failed to run Elastic Agent inspect stdOut " + out.stdOut + ": stdErr " + out.stdErr + ": err " + out.err.text(), out.err)};
}

Result<std::string> ElasticPrograms::elasticAgentStatus(const ContextPtr& ctx)
{
    // A missing agent is an empty status without an error here, whereas the policy and version
    // queries report it as an error.
    if (!elasticAgentInstalled().value) return {{}, {}};
    auto out = sys::Commands::RunCommandContextTimeout(ctx, {elasticAgentFullPath, "status", "--output", "json"}, 120s);
    std::string status = out.stdOut + out.stdErr;
    if (out.err) return {status, Error::make("elasticAgentStatus: Failed to get Elastic Agent status: " + out.err.text(), out.err)};
    return {status, {}};
}

Result<EndpointProcesses> ElasticPrograms::getProcesses()
{
    EndpointProcesses out;
    auto agent = elasticProcessInfo("elastic-agent.exe");
    auto endpoint = elasticProcessInfo("elastic-endpoint.exe");
    out.agent = agent.value;
    out.endpoint = endpoint.value;
    // Both values are returned in either case; on failure the text names both sides, with "<nil>"
    // for the one that worked.
    if (!agent.err && !endpoint.err) return {out, {}};
    auto text = [](const Error& err) { return err ? err.text() : std::string("<nil>"); };
    return {out, Error::make("getProcesses: ea error " + text(agent.err) + ": ep error " + text(endpoint.err))};
}

ElasticVersion ElasticPrograms::parseElasticAgentVersion(const std::string& output)
{
    std::smatch match;
    // Output without a "Binary:" version gives the default of three -1 parts.
    if (!std::regex_search(output, match, versionPattern())) return {};
    ElasticVersion version;
    version.major = number(match[1]);
    version.minor = number(match[2]);
    // Group 3 tells whether a third part was there at all: "Binary: 8.15" leaves patch at -1 and
    // the text reads "8.15.-1".
    if (match[3].matched) version.patch = number(match[4]);
    return version;
}

Result<ElasticVersion> ElasticPrograms::ElasticAgentVersion(const ContextPtr& ctx)
{
    if (!elasticAgentInstalled().value) return {{}, Error::make("ElasticAgentVersion: elastic-agent not installed")};
    auto out = sys::Commands::RunCommandContextTimeout(ctx, {elasticAgentFullPath, "version"}, 60s);
    if (out.err) return {{}, Error::make("ElasticAgentVersion: Failed to get Elastic Agent Version", out.err)};
    return {parseElasticAgentVersion(out.stdOut), {}};
}

PostData ElasticPrograms::elasticfileRequestData(const ContextPtr& ctx, std::optional<std::vector<ActionResult>> results)
{
    // The value of each query is stored before its error is looked at, so partial results, such as
    // one readable process or the output of a failed status run, still reach the body.
    PostData data;
    data.actionResults = std::move(results);
    data.hostname = platform::SystemInfo::hostName();
    if (data.hostname.empty())
        logger::error("elasticfileRequestData: failed getting hostname: ", {{"err", Error::make("the host name cannot be read")}});
    auto installed = getInstalled();
    data.installed = installed.value;
    if (installed.err) logger::error("elasticfileRequestData: failed getting installed: ", {{"err", installed.err}});
    auto policy = elasticAgentPolicyId(ctx);
    data.policyID = policy.value;
    if (policy.err) logger::error("elasticfileRequestData: failed getting policyId: ", {{"err", policy.err}});
    auto processes = getProcesses();
    data.processes = processes.value;
    if (processes.err) logger::error("elasticfileRequestData: failed getting processes: ", {{"err", processes.err}});
    auto status = elasticAgentStatus(ctx);
    data.status = status.value;
    if (status.err) logger::error("elasticAgentRequestData: failed to get agent status", {{"err", status.err}});
    logger::error("elasticfileRequestData: failed getting system boot times: ",
                  {{"err", Error::make("getSystemBoots: not implemented")}});
    auto version = ElasticAgentVersion(ctx);
    // text() also runs on the default version, so an unknown version is sent as "-1.-1.-1" and not
    // as an empty string.
    data.version = version.value.text();
    if (version.err) logger::error("elasticfileRequestData: failed to get elastic agent version", {{"err", version.err}});
    return data;
}

Error ElasticPrograms::runStep(const ContextPtr& ctx, const std::vector<std::string>& commandLine, ActionOutput& output)
{
    auto out = sys::Commands::RunCommandContextTimeout(ctx, commandLine, kCommandLimit);
    output.stdOut = out.stdOut;
    output.stdErr = out.stdErr;
    // The exit code comes from the VtCommandError when the error holds one. Other failures have no
    // code of the program's own and are recorded as -1.
    if (out.err) {
        const auto* failed = out.err.find<sys::VtCommandError>();
        output.exitCode = failed ? failed->ExitCode : -1;
        output.stdErr += " RunCommandContext error: " + out.err.text();
    } else {
        output.exitCode = 0;
    }
    return out.err;
}

Result<ActionOutput> ElasticPrograms::processElasticInstruction(const ContextPtr& ctx, const std::string& program,
                                                                const ActionRequest& action)
{
    logger::debug("processElasticInstruction", {{"command", action.command}});
    ActionOutput output;
    output.startedAt = nowString();
    output.stepName = action.command;
    // The program must stand first, then the command, then the arguments in the order given:
    // arguments {"--force"} with command "uninstall" run as program, "uninstall", "--force".
    std::vector<std::string> commandLine{program, action.command};
    commandLine.insert(commandLine.end(), action.commandLineArguments.begin(), action.commandLineArguments.end());
    // The arguments come from the back end and may hold secrets (an enrolment token): only their count is logged.
    logger::debug("processElasticInstruction: command",
                  {{"command", program + " " + action.command}, {"arguments", action.commandLineArguments.size()}});
    Error err = runStep(ctx, commandLine, output);
    output.resolvedAt = nowString();
    return {output, err};
}

std::string ElasticPrograms::nowString()
{
    // Date, "T" and time take 19 characters (10 + 1 + 8), so erasing four from index 19 removes
    // ".mmm" and leaves the zone. A change to the layout of rfc3339Millis would break this.
    std::string text = logger::rfc3339Millis(std::chrono::system_clock::now());
    // The fraction ".mmm" follows the seconds.
    return text.erase(19, 4);
}

} // namespace kyv::agent::elasticmgr

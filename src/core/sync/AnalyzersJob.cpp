/*
 * Fetches the list of checks to run, through the agent bridge or directly from the back end, runs
 * those found in the table and posts the error codes of the failed ones. ApiJob drives it by
 * calling pass, which fetches, parses and hands an array to runList. A fetch without a usable
 * document leaves the reply empty, and pass answers that with a growing wait. The hooks tie the
 * job to the server, and VTServer::runAnalyzers fills them in.
 */
#include "core/sync/AnalyzersJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/CommandSender.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

#include <memory>

namespace {

constexpr const char* kCategory = "analyzers";
constexpr const char* kNoList = "Invalid json from analyzers api, will try again next time";
constexpr const char* kPauseCommand = "{\"cmd\":2,\"minutes\":-1}\n";

// Gives back the reference that the parser or a json_object_new call returned, on each way out of
// a function. Objects obtained from inside a document are borrowed and must not be wrapped in
// this.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// The fallback also stands in for a member of another type, such as a number.
std::string textOr(json_object* element, const char* name, const char* fallback)
{
    json_object* value = nullptr;
    if (json_object_object_get_ex(element, name, &value) && json_object_is_type(value, json_type_string))
        return json_object_get_string(value);
    return fallback;
}

} // namespace

// The job's pass captures this, so the object must stay at its address while the job is in use.
AnalyzersJob::AnalyzersJob(JobEnvironment environment, AnalyzerChecks::Table table, Hooks hooks)
    : m_env(std::move(environment)), m_table(std::move(table)), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec AnalyzersJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = Analyzers;
    spec.method = "runAnalyzers";
    spec.logEvery = 20;
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

// Building the text with json-c escapes quotes and line breaks in the title and message. The
// result is copied into the returned string before the object that owns it is released.
std::string AnalyzersJob::notificationText(const std::string& title, const std::string& message)
{
    Document object(json_object_new_object());
    json_object_object_add(object.get(), "title", json_object_new_string(title.c_str()));
    json_object_object_add(object.get(), "message", json_object_new_string(message.c_str()));
    return json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void AnalyzersJob::run()
{
    m_job.run();
}

bool AnalyzersJob::runOnce()
{
    return m_job.runOnce();
}

// False comes only from a direct fetch that found the program exiting; a bad list or a server
// error still returns true. Each way out has set the trigger to 0.
bool AnalyzersJob::pass(Conditional& trigger)
{
    KYV_LOG(LOG_DEBUG, "runAnalyzers: >>>> Fetching API analyzers");
    std::string reply;
    if (VTSettings::isKyvAgentV2Enabled()) {
        // The result can be ignored, since a failure leaves reply empty and is then handled below
        // like an unreadable list.
        fetchThroughAgent(reply);
    } else {
        bool serverError = false;
        if (!fetchDirect(trigger, reply, serverError))
            return false;
        // fetchDirect has already reset the trigger and called afterServerError, so the backoff
        // below is not applied on top.
        if (serverError)
            return true;
    }
    Document list(reply.empty() ? nullptr : json_tokener_parse(reply.c_str()));
    if (!list) {
        KYV_LOG(LOG_WARN, kNoList);
        // The wait uses the present factor and the doubling serves the next failure: a factor of 4
        // waits 400 ms and, if below the limit, becomes 8. The limit is tested before doubling, so
        // the last factor can exceed it.
        JobTiming::sleep(std::chrono::milliseconds(100 * m_backoff));
        trigger.set(0);
        if (m_backoff < kBackoffLimit)
            m_backoff *= 2;
        return true;
    }
    // Any document that parses resets the factor, even one that is not an array and only earns the
    // warning.
    m_backoff = kFirstBackoff;
    if (json_object_is_type(list.get(), json_type_array))
        runList(list.get());
    else
        KYV_LOG(LOG_WARN, kNoList);
    // Frees the document before the pause instead of holding it until the function returns.
    list.reset();
    JobTiming::sleep(std::chrono::milliseconds(100));
    trigger.updateTime();
    trigger.set(0);
    return true;
}

bool AnalyzersJob::fetchThroughAgent(std::string& reply)
{
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    uint32_t status = 0;
    std::string answer = m_env.client->getKyvAgentV2Response(m_env.udid(), port, "analyzers", "",
                                                             m_env.takeRefreshCache(Analyzers), status);
    // The range test also catches a status left at 0.
    if (status < 200 || status > 299) {
        KYV_LOG(LOG_ERROR, "getAnalyzers: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "getAnalyzers: kyvagentv2 bad return resp: " + logExcerpt(answer));
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
        return false;
    }
    Document parsed(json_tokener_parse(answer.c_str()));
    if (!parsed) {
        KYV_LOG(LOG_ERROR, "getAnalyzers: kyvagentV2 returned null or invalid json");
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "getAnalyzers: kyvagentV2 returned: " + logExcerpt(answer));
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
    // reply is written only here, after the answer has parsed, so false always means that it was
    // left alone.
    reply = std::move(answer);
    return true;
}

// There are three results: false when exiting, true with serverError set when the back end failed,
// and true otherwise. In the last case reply is filled only if the body parsed.
bool AnalyzersJob::fetchDirect(Conditional& trigger, std::string& reply, bool& serverError)
{
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request("https://%s/v1/agent/analyzers/1", Analyzers);
    if (m_hooks.cannedReply)
        request.setResponseFile(m_hooks.cannedReply());
    const ApiResponse answer = m_env.backend->getApiResponse(request, true, true);
    if (answer.isServerError()) {
        KYV_LOG(LOG_WARN, "Analyzers api gave api failure content, ignoring");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        trigger.set(0);
        m_env.afterServerError();
        serverError = true;
        return true;
    }
    // Exit may have been requested while the call was under way, so it is tested before the answer
    // is used.
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    KYV_LOG(LOG_DEBUG, "runAnalyzers: <<<< Got analyzers response: " + logExcerpt(answer.toString()));
    Document parsed(json_tokener_parse(answer.getBody().c_str()));
    KYVLogger::logDdosEvent(kCategory, "call tavrin", parsed ? "SUCCESS" : "FAIL");
    if (parsed)
        reply = answer.getBody();
    return true;
}

// Runs the checks in list order and collects their codes. An element that is not an object, has no
// text in "analyzer" or names an unknown check is skipped without ending the run. The hooks used
// here are called without a test, so server and the four functions must be set; only cannedReply
// may be empty.
void AnalyzersJob::runList(json_object* list)
{
    Document report(json_object_new_array());
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object* element = json_object_array_get_idx(list, i);
        if (!element || !json_object_is_type(element, json_type_object))
            continue;
        json_object* identifier = nullptr;
        if (!json_object_object_get_ex(element, "analyzer", &identifier) || !json_object_is_type(identifier, json_type_string))
            continue;
        const std::string name = json_object_get_string(identifier);
        const auto check = m_table.find(name);
        if (check == m_table.end())
            continue;
        json_object* code = nullptr;
        // A missing or non-integer code counts as 0.
        const int errorCode = json_object_object_get_ex(element, "error_code", &code) && json_object_is_type(code, json_type_int)
            ? json_object_get_int(code)
            : 0;
        // Stays null when the element has no "params"; otherwise it points into the list, which
        // must outlive the check.
        json_object* params = nullptr;
        json_object_object_get_ex(element, "params", &params);
        const std::string text = notificationText(textOr(element, "error_title", "Default title"),
                                                  textOr(element, "error_message", "Default message"));
        KYV_LOG(LOG_INFO, "Running " + name + "analyzer");
        const int result = check->second(*m_hooks.server, params, errorCode, text);
        // Only codes from 1 upward enter the report: results of 0, 12 and 7 give [12,7].
        if (result >= 1) {
            KYV_LOG(LOG_INFO, name + " failed");
            json_object_array_add(report.get(), json_object_new_int(result));
        }
    }
    // The report is posted even when nothing failed, as an empty array.
    m_hooks.postReport(json_object_to_json_string_ext(report.get(), JSON_C_TO_STRING_PLAIN));
    // Either failure alone does not pause; both must be set, and this is looked at after every
    // list, whatever its checks returned.
    if (m_hooks.wintunFailed() && m_hooks.certificateInstallFailed()) {
        KYV_LOG(LOG_ERROR, "Both wintun failure and ca cert failure set, pausing");
        m_hooks.command(kPauseCommand);
    }
}

// The hooks capture this and the job is a temporary that lives until run returns, so the server
// must outlast the call.
void VTServer::runAnalyzers()
{
    AnalyzersJob::Hooks hooks;
    hooks.server = this;
    // Without a connection object the answer is false, so no pause can follow from it.
    hooks.wintunFailed = [this] { return m_vpnConn && m_vpnConn->wintunFailed(); };
    hooks.certificateInstallFailed = [this] { return m_vpnConn && m_vpnConn->certificateInstallFailed(); };
    hooks.postReport = [this](const std::string& report) { m_curl->postAnalysisResponse(report); };
    hooks.command = [this](const std::string& command) {
        // The job's own stop, served as a trusted client's would be.
        CommandSender sender;
        sender.rights = [] { return CommandSender::Rights{true, true, "the analyzers job"}; };
        processSocketCommand(command.c_str(), sender);
    };
    // The path is read at each direct fetch, so a changed override takes effect on the next one.
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().analyzersPath; };
    AnalyzersJob(jobEnvironment(), AnalyzerChecks::table(analyzerConditions()), std::move(hooks)).run();
}

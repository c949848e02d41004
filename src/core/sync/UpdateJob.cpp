/*
 * Reports the device's details to the back end through the shared ApiJob loop. The agent body and
 * the direct request both take their text from cycleBody(), which first brings the DNS record up
 * to date and logs the adapters, then has body() build the JSON from the system's details and the
 * hooks. VTServer::sendUpdate() supplies hooks that read the server's state at the time of each
 * call, so a report carries current values.
 */
#include "core/sync/UpdateJob.h"

#include "core/server/SocketMessages.h"
#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "core/protection/ServerEdition.h"
#include "core/protection/ConnectedAdapterLog.h"
#include "core/server/VTServer.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"
#include "version/ProductVersion.h"

#include <json-c/json.h>

#include <cctype>
#include <filesystem>

namespace {

// The fixed part of the spec, which needs no object; UpdateJob::spec() adds the callbacks.
ApiJob::Spec updateSpec()
{
    ApiJob::Spec spec;
    spec.id = Update;
    spec.method = "sendUpdate";
    spec.apiName = "update";
    spec.category = "update";
    spec.route = "update";
    spec.urlTemplate = UpdateJob::kUrlTemplate;
    spec.wrapper = ApiJob::Wrapper::Post;
    spec.requireBody = false;
    spec.retry = true;
    spec.failureLine = "update api gave api failure response, ignoring";
    spec.agentReplyRead = false;
    return spec;
}

} // namespace

UpdateJob::UpdateJob(JobEnvironment environment, Hooks hooks)
    : m_hooks(std::move(hooks)), m_job(spec(), std::move(environment))
{
}

// The callbacks hold this, so the job must stay where it was built for as long as the loop runs.
ApiJob::Spec UpdateJob::spec()
{
    ApiJob::Spec spec = updateSpec();
    spec.agentBody = [this] { return cycleBody(); };
    spec.prepare = [this](ApiRequest& request) {
        request.setParams(cycleBody());
        // cannedReply is the one hook that may be left unset. The others are called without a
        // test, and an empty std::function throws.
        if (m_hooks.cannedReply)
            request.setResponseFile(m_hooks.cannedReply());
    };
    spec.handleReply = [](const std::string& reply) {
        KYV_LOG(LOG_DEBUG, "<<<< Result of sending update is " + reply);
        // Written at each handled reply, not just the first; the reply's text is logged but does
        // not affect the outcome.
        VTSettings::saveSetting("firstrun", "no");
        return true;
    };
    return spec;
}

std::string UpdateJob::cycleBody()
{
    // Building a body has side effects here. The record is added only while connected and with an
    // address configured; losing either one removes it at the next report.
    if (m_hooks.dnsServerMode()) {
        if (m_hooks.connected() && !m_hooks.addKyvIpToAdDns().empty())
            m_hooks.addDnsARecord();
        else
            m_hooks.removeDnsARecord();
    }
    logConnectedAdapters();
    const std::string text = body();
    KYV_LOG(LOG_DEBUG, "update query items: " + text);
    return text;
}

int UpdateJob::deviceType()
{
    // Asked first, so a server with a battery is still a 3.
    if (m_hooks.dnsServerMode() || m_hooks.windowsServer())
        return 3;
    const std::optional<uint8_t> flag = kyv::platform::SystemInfo::batteryFlag();
    if (!flag) {
        KYV_LOG(LOG_ERROR, "error getting system power status.");
        return 2;
    }
    // Flags 128 and 255 give 1; another value, such as 9, gives 2.
    return *flag == kNoSystemBattery || *flag == kBatteryUnknown ? 1 : 2;
}

std::string UpdateJob::body()
{
    // Each value added passes into the root's ownership, so releasing report frees them all.
    JsonObjectPtr report = adoptJson(json_object_new_object());
    json_object* object = report.get();
    json_object_object_add(object, "os_edition", json_object_new_string(getWindowsVersionName().c_str()));
    json_object_object_add(object, "os_build", json_object_new_string(getOSBuildNumber().c_str()));
    json_object_object_add(object, "os_type_id", json_object_new_int(1));
    json_object_object_add(object, "device_type_id", json_object_new_int(deviceType()));
    json_object_object_add(object, "coreVersion", json_object_new_string(kyv::productVersion()));
    // Details that are not known are left out rather than sent empty: the GUI version, the updater
    // version when it is 0, and the device name.
    if (const std::string gui = m_hooks.guiVersion(); !gui.empty())
        json_object_object_add(object, "guiVersion", json_object_new_string(gui.c_str()));
    json_object_object_add(object, "osWordSize", json_object_new_int(64));
    if (const int64_t updater = m_hooks.updaterVersion(); updater > 0)
        json_object_object_add(object, "updaterVersion", json_object_new_string(std::to_string(updater).c_str()));
    if (const std::string name = getComputerName(); !name.empty())
        json_object_object_add(object, "device_name", json_object_new_string(name.c_str()));
    json_object_object_add(object, "is_dns_server", json_object_new_boolean(m_hooks.dnsServerMode()));
    // The returned text belongs to the root object; it is copied into the std::string result
    // before report is released.
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

int64_t UpdateJob::updaterVersion(const std::string& programPath)
{
    if (programPath.empty()) {
        KYV_LOG(LOG_WARN, "Unable to determine current updater path to check it's version");
        return 0;
    }
    // A service's program path is registered in quotes when it holds a
    // blank; quoted again it would name no program at all.
    std::string program = programPath;
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
        program = program.substr(1, program.size() - 2);
    std::string output;
    // A filesystem_error counts as an unknown version, so the report goes out without
    // updaterVersion.
    try {
        output = VTProcess::runCommand("\"" + program + "\" --version");
    } catch (const std::filesystem::filesystem_error&) {
        return 0;
    }
    KYV_LOG(LOG_INFO, "Updater --version is " + output);
    // Leading blanks are skipped and digits are read up to the first other character: " 1234\r\n"
    // gives 1234, "1.2" gives 1 and "v12" gives 0.
    size_t at = 0;
    while (at < output.size() && std::isspace(static_cast<unsigned char>(output[at])))
        ++at;
    int64_t version = 0;
    for (; at < output.size() && std::isdigit(static_cast<unsigned char>(output[at])); ++at) {
        // Checked before the step so that it cannot overflow: the largest value let through,
        // 922337203685477579, becomes at most 9223372036854775799, just below INT64_MAX.
        if (version > (INT64_MAX - 9) / 10)
            return 0;
        version = version * 10 + (output[at] - '0');
    }
    return version;
}

void VTServer::sendUpdate()
{
    UpdateJob::Hooks hooks;
    hooks.dnsServerMode = [this] { return m_isDnsServer.load(); };
    hooks.windowsServer = [] { return isWindowsServer(); };
    hooks.connected = [this] { return m_phaseMachine.isConnected(); };
    hooks.addKyvIpToAdDns = [this] { return m_addKyvIpToAdDns.get(); };
    hooks.addDnsARecord = [this] { addDnsARecord(); };
    hooks.removeDnsARecord = [this] { removeDnsARecord(); };
    // The string is copied while the lock is held, so the report does not read it during a change.
    hooks.guiVersion = [this] {
        std::lock_guard lock(m_guiVersionMutex);
        return m_guiVersion;
    };
    hooks.updaterVersion = [this] {
        // Without an updater service the path is empty, which updaterVersion() answers with 0.
        return UpdateJob::updaterVersion(m_updaterService ? m_updaterService->getBinaryPath() : std::string());
    };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().updatePath; };
    UpdateJob(jobEnvironment(), std::move(hooks)).run();
}

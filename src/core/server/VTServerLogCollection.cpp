// Gathering the product's logs into one archive for the user or the back end.
#include "core/server/VTServer.h"

#include "common/LogExcerpt.h"
#include "common/KYVLogger.h"
#include "core/server/LogArchive.h"
#include "core/server/SocketMessages.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <json-c/json.h>

namespace {

// A null object, an absent member and a member of another type, such as the number 5, all log the
// given message and yield an empty string. The text is copied, so it outlives the JSON object.
std::string memberText(json_object* object, const char* name, const char* missing)
{
    json_object* member = nullptr;
    if (object && json_object_object_get_ex(object, name, &member) && json_object_is_type(member, json_type_string))
        return json_object_get_string(member);
    KYV_LOG(LOG_ERROR, missing);
    return {};
}

} // namespace

// An empty result stands for every kind of failure here, and collectLogs then falls back to the
// local archive.
std::string VTServer::collectLogsThroughAgent(const std::string& desktop)
{
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    uint32_t status = 0;
    const std::string body = m_curl->getKyvAgentV2Response(getUDID(), port, "collectLogs", desktop, true, status);
    // Accepts 200 to 299. The status starts at 0, so a call that leaves it unset is treated as a
    // failure.
    if (status < 200 || status > 299) {
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentv2 bad return resp: " + logExcerpt(body));
        return {};
    }
    JsonObjectPtr answer = adoptJson(json_tokener_parse(body.c_str()));
    // Text that does not parse gives null, and valid JSON with another root, such as an array, is
    // refused too.
    if (!answer || !json_object_is_type(answer.get(), json_type_object)) {
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentV2 returned null or invalid json");
        return {};
    }
    const std::string desktopPath = memberText(answer.get(), "desktopPath",
                                               "collectLogs: Unable to extract desktop path from kyvagentV2 response.");
    const std::string logPath = memberText(answer.get(), "logPath",
                                           "collectLogs: Unable to extract zipped logs path from kyvagentV2 response.");
    KYV_LOG(LOG_DEBUG, "collectLogs: kyvagentV2 returned: " + logExcerpt(body));
    KYV_LOG(LOG_DEBUG, "collectLogs: desktop path is: " + desktopPath);
    KYV_LOG(LOG_DEBUG, "collectLogs: zipped logs path is: " + logPath);
    // Checked after both reads, so that each missing path gets its own log line.
    if (desktopPath.empty() || logPath.empty())
        return {};
    // The front end is told the desktop path, while the caller receives the path of the zipped
    // logs.
    notifyGUI(notifyLogsCopied, 0, desktopPath.c_str());
    return logPath;
}

std::string VTServer::collectLogs(const std::string& temp, const std::string& desktopFolder)
{
    KYV_LOG(LOG_INFO, "collectLogs: sent desktopPath as:" + desktopFolder);
    // The agent is tried first; an empty path from it is not an error for the caller, just the cue
    // to collect locally.
    if (VTSettings::isKyvAgentV2Enabled()) {
        if (std::string archive = collectLogsThroughAgent(desktopFolder); !archive.empty())
            return archive;
    }

    return LogArchive::collect(temp, desktopFolder,
                               [this](int code, const std::string& text) { notifyGUI(code, 0, text.c_str()); });
}

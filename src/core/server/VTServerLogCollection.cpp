// Gathering the product's logs into one archive for the user or the back end.
#include "core/server/VTServer.h"

#include "common/KYVLogger.h"
#include "core/server/ClientFolders.h"
#include "core/server/SocketMessages.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTFile.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"

#include <json-c/json.h>
#include <zip.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

constexpr const char* kProductLogFolder = "c:\\ProgramData\\KYV Connect\\log\\";
constexpr const char* kSystemTemp = "c:\\Windows\\Temp\\";
constexpr const char* kDesktopWriteError =
    "The KYV Connect agent could not write to your desktop. Please contact your IT Administrator.";
// A hung archive step must not hold the command thread or the uploader.
constexpr int64_t kZipLimitNs = 300 * VTProcess::kNanosPerSecond;

constexpr const char* kZipFailedPrefix = "The logs could not be zipped; they were copied to ";

// The archive exists and its directory reads as a zip's.
bool opensAsZip(const std::string& archive)
{
    int error = 0;
    zip_t* zip = zip_open(WinPath::toHost(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip)
        return false;
    zip_discard(zip);
    return true;
}

std::string withoutTrailingSlash(std::string folder)
{
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

bool copyInto(const std::string& file, const std::string& folder, const std::string& name)
{
    std::error_code ec;
    fs::copy_file(WinPath::toHost(file), WinPath::toHost(folder + name), fs::copy_options::overwrite_existing, ec);
    return !ec;
}

std::string memberText(json_object* object, const char* name, const char* missing)
{
    json_object* member = nullptr;
    if (object && json_object_object_get_ex(object, name, &member) && json_object_is_type(member, json_type_string))
        return json_object_get_string(member);
    KYV_LOG(LOG_ERROR, missing);
    return {};
}

} // namespace

std::string VTServer::collectLogsThroughAgent(const std::string& desktop)
{
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    uint32_t status = 0;
    const std::string body = m_curl->getKyvAgentV2Response(getUDID(), port, "collectLogs", desktop, true, status);
    if (status < 200 || status > 299) {
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentv2 bad return resp: " + body);
        return {};
    }
    JsonObjectPtr answer = adoptJson(json_tokener_parse(body.c_str()));
    if (!answer || !json_object_is_type(answer.get(), json_type_object)) {
        KYV_LOG(LOG_ERROR, "collectLogs: kyvagentV2 returned null or invalid json");
        return {};
    }
    const std::string desktopPath = memberText(answer.get(), "desktopPath",
                                               "collectLogs: Unable to extract desktop path from kyvagentV2 response.");
    const std::string logPath = memberText(answer.get(), "logPath",
                                           "collectLogs: Unable to extract zipped logs path from kyvagentV2 response.");
    KYV_LOG(LOG_DEBUG, "collectLogs: kyvagentV2 returned: " + body);
    KYV_LOG(LOG_DEBUG, "collectLogs: desktop path is: " + desktopPath);
    KYV_LOG(LOG_DEBUG, "collectLogs: zipped logs path is: " + logPath);
    if (desktopPath.empty() || logPath.empty())
        return {};
    notifyGUI(notifyLogsCopied, 0, desktopPath.c_str());
    return logPath;
}

std::string VTServer::collectLogs(const std::string& temp, const std::string& desktopFolder)
{
    KYV_LOG(LOG_INFO, "collectLogs: sent desktopPath as:" + desktopFolder);
    if (VTSettings::isKyvAgentV2Enabled()) {
        if (std::string archive = collectLogsThroughAgent(desktopFolder); !archive.empty())
            return archive;
    }

    std::string desktop = withoutTrailingSlash(desktopFolder);
    const std::string serviceTemp = withoutTrailingSlash(kyv::platform::SystemInfo::tempFolder());
    std::string folder = desktop + "\\kyvlogs\\";
    VTFile::deleteFolder(folder);
    VTFile::deleteFolder(serviceTemp + "\\kyvlogs\\");
    std::error_code ec;
    if (!fs::create_directory(WinPath::toHost(folder), ec)) {
        desktop = serviceTemp;
        folder = serviceTemp + "\\kyvlogs\\";
        KYV_LOG(LOG_INFO, "Couldn't create folder on desktop, using " + folder + " instead");
        if (!fs::create_directory(WinPath::toHost(folder), ec)) {
            notifyGUI(notifyLogsError, 0, kDesktopWriteError);
            KYV_LOG(LOG_ERROR, "Failed to create log folder " + folder);
            return {};
        }
    }
    for (const std::string& name : VTFile::listFiles(kProductLogFolder))
        if (!fs::is_directory(WinPath::toHost(kProductLogFolder + name), ec))
            copyInto(kProductLogFolder + name, folder, name);
    const std::string callerTemp = temp.empty() ? std::string() : withoutTrailingSlash(temp) + "\\";
    for (const char* name : {"kyv-install.log", "kyv-uninstall.log"}) {
        if (!callerTemp.empty() && VTFile::fileExists(callerTemp + name))
            copyInto(callerTemp + name, folder, name);
        else if (VTFile::fileExists(std::string(kSystemTemp) + name))
            copyInto(std::string(kSystemTemp) + name, folder, name);
    }

    std::string notice = folder;
    std::string result;
    if (m_useCompressArchive) {
        const std::string archive = desktop + "\\kyvlogs.zip";
        fs::remove(WinPath::toHost(archive), ec);
        // The folders come from the front end: each goes in as a literal.
        const std::string command = "powershell.exe -NonInteractive Compress-Archive -Path "
                                  + ClientFolders::powerShellLiteral(folder)
                                  + "  -DestinationPath " + ClientFolders::powerShellLiteral(archive);
        KYV_LOG(LOG_INFO, "collectLogs: Running powershell compress-archive command: " + command);
        std::string output;
        std::string errors;
        const int64_t exitCode = VTProcess::runProcess(command, &output, &errors, u"", kZipLimitNs, kZipLimitNs);
        if (!output.empty())
            KYV_LOG(LOG_INFO, "Output of powershell compress-archive command: " + output);
        if (!errors.empty())
            KYV_LOG(LOG_ERROR, "Errors from powershell compress-archive command: " + errors);
        if (exitCode != 0) {
            KYV_LOG(LOG_WARN, "Exit code of Compress-Archive was not zero, not deleting folder");
        } else if (!opensAsZip(archive)) {
            // The command's word alone is not an archive; the copy is all the user has.
            KYV_LOG(LOG_ERROR, "collectLogs: " + archive + " is missing or not a zip archive, not deleting folder");
        } else {
            result = archive;
            VTFile::deleteFolder(folder);
        }
        if (result.empty()) {
            notifyGUI(notifyLogsError, 0, (kZipFailedPrefix + folder).c_str());
            return result;
        }
        notice = desktop;
    }
    notifyGUI(notifyLogsCopied, 0, notice.c_str());
    return result;
}

/*
 * Answers one trigger firing per turn of a loop that ends when the process is exiting. A check
 * passes the test mode and once-a-day gates, then finds, copies, collects, uploads and deletes, in
 * that order. The time of the last successful upload is kept as a setting rather than in the
 * object. VTServer supplies the server-side steps as hooks and runs the loop on the calling
 * thread.
 */
#include "core/sync/CrashLogsJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/StringFormat.h"
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"
#include "corelib/VTCurl.h"
#include "corelib/VTFile.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/system/SystemInfo.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

constexpr const char* kLastUpload = "lastCrashUpload";

std::string fileName(const std::string& path)
{
    // Dump paths are joined with backslashes, so only that separator is looked for; a name without
    // one is returned whole.
    const size_t separator = path.find_last_of('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The part from the last "." on is ".dmp" exactly.
bool isDumpName(const std::string& name)
{
    // The comparison is case-sensitive: a.dmp passes, while a.DMP and a.dmp.txt do not.
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".dmp") == 0;
}

} // namespace

CrashLogsJob::CrashLogsJob(Hooks hooks) : m_hooks(std::move(hooks)) { }

void CrashLogsJob::run()
{
    while (runOnce()) {
    }
}

bool CrashLogsJob::runOnce()
{
    if (isExiting())
        return false;
    Conditional& trigger = m_hooks.trigger();
    // Shutdown may begin during this wait, so the exit flag is read again before any work is done.
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    // A firing before the device may talk to the back end is dropped: the
    // next service start or the back end's request asks again.
    if (m_hooks.ready())
        checkForCrashes();
    trigger.set(0);
    return !isExiting();
}

void CrashLogsJob::checkForCrashes()
{
    KYV_LOG(LOG_DEBUG, "sendCrashLogs: >>>> Checking for crash logs");
    // Refreshed first, so that the test mode answer below rests on the current developer settings.
    m_hooks.refreshDevSettings();
    if (m_hooks.testMode()) {
        KYV_LOG(LOG_INFO, "sendCrashLogs: <<<< No check for crash logs because devmode true");
        return;
    }
    if (!shouldUploadCrashes()) {
        KYV_LOG(LOG_INFO, "sendCrashLogs: <<<< No check for crash logs because checked less than 1 day ago");
        return;
    }
    if (isExiting())
        return;
    const std::string dump = lookForCrashFile();
    if (dump.empty()) {
        KYV_LOG(LOG_INFO, "sendCrashLogs: <<<< No crash dumps");
        return;
    }
    const std::string copy = std::string(kLogFolder) + fileName(dump);
    std::error_code ec;
    // The dump has to be in the log folder before collect runs, because that is how it gets into
    // the archive. With no overwrite option, a file of the same name already there makes the copy
    // fail.
    fs::copy_file(WinPath::toHost(dump), WinPath::toHost(copy), fs::copy_options::none, ec);
    if (ec)
        KYV_LOG(LOG_WARN, "sendCrashLogs: Failed copying file " + dump + " with error: " + std::to_string(ec.value()));
    const std::string archive = m_hooks.collect();
    // Only a copy made by this pass is removed, so a file that was already there under that name
    // is left alone. It goes after collect has run, whatever the upload then brings.
    if (!ec) {
        if (fs::remove(WinPath::toHost(copy), ec))
            KYV_LOG(LOG_INFO, "sendCrashLogs: Successfully deleted crash dump: " + copy);
        else
            KYV_LOG(LOG_ERROR, "sendCrashLogs: Failed to delete crash dump: " + copy);
    }
    // The dumps stay until the back end has one: a failed upload is offered
    // again at the next firing.
    if (upload(archive))
        deleteCrashReports();
    KYV_LOG(LOG_INFO, "sendCrashLogs: <<<< Done checking for crash logs");
}

bool CrashLogsJob::upload(const std::string& archive)
{
    // The pause grows by two seconds per attempt: 2, 4, 6, 8 and 10, so five failures take 30
    // seconds on top of the uploads themselves.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (m_hooks.upload(archive, withHost(kUrlTemplate, m_hooks.apiHost()))) {
            KYV_LOG(LOG_INFO, "sendCrashLogs: successfully uploaded crashes");
            // Written on success only, so a failed round does not use up the day's upload.
            VTSettings::saveSetting(kLastUpload, std::to_string(m_hooks.now()));
            m_hooks.trigger().updateTime();
            return true;
        }
        KYV_LOG(LOG_INFO, "sendCrashLogs: failed to upload crashes");
        JobTiming::sleep(std::chrono::seconds(2 * attempt));
        if (isExiting())
            return false;
    }
    return false;
}

bool CrashLogsJob::shouldUploadCrashes()
{
    // The setting is decimal text. Reading stops at the first character that is not a digit, so an
    // empty or non-numeric value gives 0 and counts as never uploaded.
    const std::string text = VTSettings::getSetting(kLastUpload);
    uint64_t last = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        last = last * 10 + static_cast<uint64_t>(c - '0');
        // Stopping here keeps the next multiplication by ten within 64 bits, however long the
        // stored text is.
        if (last > static_cast<uint64_t>(INT64_MAX) / 10)
            break;
    }
    if (last == 0)
        return true;
    // A difference of 86399 seconds is too early and 86400 is due. The subtraction is unsigned, so
    // a stored time ahead of the clock wraps to a huge value and also counts as due.
    return static_cast<uint64_t>(m_hooks.now()) - last >= static_cast<uint64_t>(kDaySeconds);
}

std::string CrashLogsJob::lookForCrashFile()
{
    std::vector<std::string> dumps;
    for (const std::string& name : VTFile::listFiles(kReportFolder)) {
        std::error_code ec;
        const std::string path = std::string(kReportFolder) + "\\" + name;
        // Only what the crash handler filed: a plain file, never a link.
        if (isDumpName(name) && fs::is_regular_file(fs::symlink_status(WinPath::toHost(path), ec)))
            dumps.push_back(path);
    }
    KYV_LOG(LOG_DEBUG, "lookForCrashFile: crashFilenames count is " + std::to_string(dumps.size()));
    std::string newest;
    // The strict comparison against 0 means a dump whose time reads as 0 is never chosen, and
    // among equal times the first one listed stays.
    uint64_t newestTime = 0;
    for (const std::string& path : dumps) {
        const uint64_t time = VTFile::getModificationTime(path);
        if (time > newestTime) {
            newest = path;
            newestTime = time;
            KYV_LOG(LOG_INFO, "lookForCrashFile: Newest crash report is " + path);
        }
    }
    return newest;
}

void CrashLogsJob::deleteCrashReports()
{
    // The outcome is only logged, as 1.000000 or 0.000000; the folder itself goes along with its
    // contents.
    char result[32];
    std::snprintf(result, sizeof result, "%f", static_cast<double>(removeDirectoryRecursive(kReportFolder)));
    KYV_LOG(LOG_INFO, std::string("Result of deleting crash directory's contents ") + result);
}

int CrashLogsJob::removeDirectoryRecursive(const std::string& folder)
{
    std::string path = folder;
    // Trailing separators are dropped so that child paths, joined with a backslash below, do not
    // get a doubled one.
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    std::replace(path.begin(), path.end(), '/', '\\');
    const fs::path host = WinPath::toHost(path);
    std::error_code ec;
    // The status is taken of the path itself, so a folder that is really a link ends here and its
    // target is not entered.
    if (!fs::is_directory(fs::symlink_status(host, ec)))
        return 0;
    fs::directory_iterator it(host, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string child = path + "\\" + it->path().filename().string();
        std::error_code entryError;
        const fs::file_status status = it->symlink_status(entryError);
        if (fs::is_directory(status)) {
            // One failure ends the whole removal with 0. What was deleted before it stays deleted.
            if (removeDirectoryRecursive(child) == 0)
                return 0;
            continue;
        }
        // A file or a link (removed as itself): a read-only one loses the
        // attribute first.
        if (fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_write) == fs::perms::none)
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, entryError);
        if (!fs::remove(it->path(), entryError))
            return 0;
    }
    if (ec)
        return 0;
    // Removing a directory works only when it is empty, so this has to follow the loop over its
    // children.
    return fs::remove(host, ec) ? 1 : 0;
}

void VTServer::sendCrashLogs()
{
    // The hooks capture this server, and run returns only at process exit, so the server must stay
    // alive for as long as this call lasts.
    CrashLogsJob::Hooks hooks;
    hooks.trigger = [this]() -> Conditional& { return trigger(UploadCrashes); };
    hooks.ready = [this] { return !getUDID().empty() && m_initialized && !m_verifyFailed && !isExiting(); };
    hooks.refreshDevSettings = [this] { updateDevSettings(); };
    hooks.testMode = [this] { return m_devOverrides.testMode(); };
    hooks.collect = [this] {
        return collectLogs(kyv::platform::SystemInfo::tempFolder(), kyv::platform::SystemInfo::desktopFolder());
    };
    hooks.apiHost = [this] { return m_serverNames.apiServer(); };
    hooks.upload = [this](const std::string& path, const std::string& url) {
        return m_curl->uploadCrashFile(path, static_cast<int32_t>(m_logUploadTimeoutMs), url);
    };
    hooks.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    CrashLogsJob(std::move(hooks)).run();
}

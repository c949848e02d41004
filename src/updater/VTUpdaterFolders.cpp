/*
 * Keeps the release folders on disk and the Windows services that run from them in step. A release
 * counts as complete by the files it holds, and switchToVersion points the services into it before
 * it records the new "Version". prepareInstallation tries that switch ahead of a download, for a
 * release that may already lie on disk. The two clean-ups ask the service manager where the
 * services point and spare those folders, so they belong after a switch, not before it.
 */
#include "updater/VTUpdater.h"

#include "common/CommandSocketProtocol.h"
#include "common/KYVLogger.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "updater/VersionSchema.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;
using Services = KYVServiceManager;

constexpr const char* kInstallFolder = "c:\\Program Files\\KYV Connect\\";
constexpr const char* kNewUpdaterFolder = "c:\\Program Files\\KYV Connect\\NewUpdater";
// The watchdog does not run without the crash handler beside it.
constexpr const char* kVersionPrograms[] = {"kyvcore.exe", "kyvwatchdog.exe", "kyvconnect.exe",
                                            "kyvupdater.exe", "kyv_agent.exe", "crashpad_handler.exe"};
// These lie directly in the install folder, not in a version folder, so deleteOldVersions removes
// them by name before it walks the folders.
constexpr const char* kOldLayoutPrograms[] = {"kyvcore.exe", "kyvcoreservice.exe", "kyvconnect.exe"};

// The name is appended as it stands, so callers first check it with VersionSchema.
std::string versionFolder(const std::string& version)
{
    return kInstallFolder + version;
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as existing. An entry that cannot be examined counts as missing.
bool entryExists(const std::string& windowsPath)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(WinPath::toHost(windowsPath), error));
}

// The folder a service's program lies in: the path without its quotes, cut
// before the last separator; empty when the service cannot be read.
std::string serviceFolder(const char* service)
{
    std::string path = Services(service).getBinaryPath();
    if (path.size() >= 2 && path.front() == '"') {
        const size_t close = path.find('"', 1);
        // Arguments after the closing quote are dropped. For "c:\dir\a.exe" with its quotes, close
        // is 13, the 12 characters between the quotes remain, and the cut below leaves c:\dir.
        // Without a closing quote the rest of the text is taken.
        path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Element by element, without regard to letter case or separators.
bool sameFolder(const std::string& a, const std::string& b)
{
    const auto elements = [](const std::string& path) {
        std::vector<std::string> parts;
        std::string part;
        // The added separator ends the last element, which would otherwise never be stored. Empty
        // elements are skipped, so "C:\Dir\88\" and "c:/dir/88" both give "c:", "dir", "88".
        for (const char c : path + "\\") {
            if (c == '\\' || c == '/') {
                if (!part.empty())
                    parts.push_back(part);
                part.clear();
            } else {
                part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return parts;
    };
    // An empty path matches nothing, not even another empty one, so a service that could not be
    // read is never taken to lie in a folder.
    return !a.empty() && !b.empty() && elements(a) == elements(b);
}

// Quoted: an unquoted path with blanks would let the service manager try
// "c:\Program" and the other prefixes first.
void pointService(const char* service, const std::string& program)
{
    Services(service).changeServicePath("\"" + program + "\"");
}

} // namespace

bool VTUpdater::isCompleteVersion(const std::string& version, const std::string& updaterVersion)
{
    // The names are checked before they become part of a path, so a malformed one never reaches
    // the disk.
    if (!VersionSchema::isVersionFolderName(version) || !VersionSchema::isUpdaterFolderName(updaterVersion))
        return false;
    std::error_code error;
    if (!fs::is_directory(WinPath::toHost(versionFolder(version)), error))
        return false;
    for (const char* program : kVersionPrograms)
        if (!entryExists(versionFolder(version) + "\\" + program))
            return false;
    // The updater has a version number and a folder of its own, so its program is looked up apart
    // from the others.
    return entryExists(Services::updaterExecutable(updaterVersion));
}

bool VTUpdater::switchToVersion(const std::string& version, const std::string& updaterVersion)
{
    if (!isCompleteVersion(version, updaterVersion))
        return false;
    // Each service moves on its own into a folder that holds every program,
    // so a stop between two steps leaves a product that starts; "Version"
    // comes last, so the next check sees the switch unfinished and repeats it.
    pointService(Services::kCoreServiceName, Services::coreExecutable(version));
    // The agent is optional: where its service is not defined there is nothing to move, and the
    // switch goes on.
    if (Services(Services::kAgentServiceName).serviceExists())
        pointService(Services::kAgentServiceName, Services::agentExecutable(version));
    pointService(Services::kWatchdogServiceName, Services::watchdogExecutable(version));
    pointService(Services::kUpdaterServiceName, Services::updaterExecutable(updaterVersion));
    VTSettings::saveSetting("Version", version);
    return true;
}

void VTUpdater::prepareInstallation(const std::string& version, const std::string& updaterVersion)
{
    VTProcess::killProcessByImageName("KYVConnect_v*.exe");
    // This succeeds when the release is already complete on disk, for example after an earlier
    // attempt. Otherwise services and flags stay as they are, and install goes on to fetch the
    // installer in both cases.
    if (!switchToVersion(version, updaterVersion))
        return;
    // Without retry: while the core is down a retrying send would hold the
    // check, and the service loop repeats what matters.
    if (m_socket)
        m_socket->sendCommand(cmdUpdateReady, 0, false);
    deleteOldUpdaterFiles();
    // Matches the 0 just sent: no finished update is announced until runInstaller sets the flag
    // again.
    m_updateReady = false;
}

void VTUpdater::deleteOldUpdaterFiles()
{
    // The running updater's folder and the one its service now names.
    const std::string keep = serviceFolder(Services::kUpdaterServiceName);
    try {
        const fs::path updaters = WinPath::toHost(Services::kUpdaterFolder);
        std::error_code error;
        for (fs::directory_iterator it(updaters, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string path = Services::kUpdaterFolder + name;
            const auto status = it->symlink_status();
            // The status is that of the entry itself, so a link is neither a file nor a folder
            // here and is left alone. Loose files go whatever their name.
            if (fs::is_regular_file(status)) {
                fs::remove(it->path());
                KYV_LOG(LOG_DEBUG, "Deleting old updater file: " + path);
            } else if (fs::is_directory(status) && VersionSchema::isUpdaterFolderName(name) && name != kVersion &&
                       !sameFolder(path, keep)) {
                KYV_LOG(LOG_DEBUG, "Deleting old updater path: " + path);
                std::error_code removed;
                // The error code keeps one stubborn folder from ending the loop, whereas the plain
                // remove of a file above throws and leaves the rest to the next check.
                fs::remove_all(it->path(), removed);
                KYV_LOG(LOG_DEBUG, "Result is : " + std::to_string(removed.value()));
            }
        }
        std::error_code ignored;
        // Reached even when the updater folder could not be listed, since that error only ends the
        // loop.
        fs::remove_all(WinPath::toHost(kNewUpdaterFolder), ignored);
    } catch (const fs::filesystem_error& error) {
        // The next check repeats the clean-up; the service stays up.
        KYV_LOG(LOG_WARN, std::string("deleteOldUpdaterFiles: ") + error.what());
    }
}

void VTUpdater::deleteOldVersions(const std::string& currentVersion)
{
    try {
        for (const char* program : kOldLayoutPrograms) {
            const std::string path = kInstallFolder + std::string(program);
            if (!entryExists(path))
                continue;
            std::error_code error;
            // A file that cannot be removed is logged with its error number, 0 meaning none, and
            // does not hold up the others.
            fs::remove(WinPath::toHost(path), error);
            KYV_LOG(LOG_DEBUG, "Deleting old version file: " + path);
            KYV_LOG(LOG_DEBUG, "Result is : " + std::to_string(error.value()));
        }
        // Read once before the walk. A service may still point into an older folder, and deleting
        // that folder would leave it without a program to start.
        const std::string core = serviceFolder(Services::kCoreServiceName);
        const std::string watchdog = serviceFolder(Services::kWatchdogServiceName);
        const std::string agent = serviceFolder(Services::kAgentServiceName);
        std::error_code error;
        for (fs::directory_iterator it(WinPath::toHost(kInstallFolder), error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Links and folders whose names are no version names are passed over, so other content
            // of the install folder survives.
            if (!fs::is_directory(it->symlink_status()) || !VersionSchema::isVersionFolderName(name) ||
                name == currentVersion)
                continue;
            const std::string path = versionFolder(name);
            if (sameFolder(path, watchdog)) {
                KYV_LOG(LOG_WARN, "Not deleting files under " + path + " because watchdog service is set to this");
            } else if (sameFolder(path, core)) {
                KYV_LOG(LOG_WARN, "Not deleting files under " + path + " because core service is set to this");
            } else if (sameFolder(path, agent)) {
                KYV_LOG(LOG_WARN, "Not deleting files under " + path + " because agent service is set to this");
            } else {
                std::error_code removed;
                // A failure may leave the folder partly emptied; it keeps its version name, so the
                // next clean-up finds it again.
                fs::remove_all(it->path(), removed);
                if (removed)
                    KYV_LOG(LOG_WARN, "Error deleting old installation at path: " + path);
            }
        }
    } catch (const fs::filesystem_error& error) {
        KYV_LOG(LOG_WARN, std::string("deleteOldVersions: ") + error.what());
    }
}

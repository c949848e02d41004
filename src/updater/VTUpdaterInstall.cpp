/*
 * Decides what a release description calls for and, when it differs from the installed version,
 * carries the installation through. processVersionData either cleans up around the current version
 * or calls install, which obtains an installer, checks its digest and then its signature, and
 * hands it to runInstaller. The services move only after the installer has ended with 0 and left a
 * complete version. Failures go through increaseUpdateFailedCounter, while a version check that is
 * ending leaves the long waits early and is not counted as a failure. Atomic flags and
 * wakeServiceLoop tell the service thread how far things are.
 */
#include "updater/VTUpdater.h"

#include "common/CommandSocketProtocol.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/InstallerFile.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTFile.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/HostClock.h"
#include "platform/trust/WinTrust.h"
#include "updater/VersionSchema.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

namespace {

using kyv::platform::HostClock;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinTrust;

// The wait for the installer is cut into slices of this length, so an ending version check is
// noticed within about half a second.
constexpr int64_t kInstallerPollMs = 500;
constexpr std::chrono::milliseconds kSleepStep{500};
constexpr int64_t kShortestRetryAfter = 1;

void removeInstaller(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove(kyv::platform::WinPath::toHost(path), ignored);
}

// A link the developer named may have been replaced by the copy itself.
bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(kyv::platform::WinPath::toHost(a), kyv::platform::WinPath::toHost(b), error);
}

bool isHttpsUrl(const std::string& url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

std::string hex32(int32_t code)
{
    char text[16];
    // The cast makes a negative code print as its eight hex digits: -2146762496 becomes
    // 0x800B0100. That takes 10 characters and the terminator, which fit in 16.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
    return text;
}

} // namespace

// The common end of a failed attempt. The installing state is cleared before the wake, so the
// service loop does not go on timing an installation that is over. Calling it when no installer
// was started does no harm.
void VTUpdater::increaseUpdateFailedCounter()
{
    m_installing = false;
    m_installingSince = 0;
    wakeServiceLoop();
    KYV_LOG(LOG_WARN, "update failed counter is now " + std::to_string(++m_updateFailedCounter));
}

// Returns true when the time has passed and the check may go on, false when it is ending. The
// steady clock keeps a change of the system time from stretching or cutting the wait, and the last
// step may overrun the deadline slightly.
bool VTUpdater::sleepUnlessEnded(int64_t seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + HostClock::realTime(std::chrono::seconds(seconds));
    while (std::chrono::steady_clock::now() < deadline) {
        if (versionCheckEnded())
            return false;
        HostClock::sleepFor(kSleepStep);
    }
    return !versionCheckEnded();
}

std::string VTUpdater::downloadNewInstaller(const std::string& url, const std::string& fileName,
                                            const std::string& redirectUrl)
{
    // The transfer carries the bearer token and runs what it fetches: only
    // over https, checked before anything is sent. Every empty result is
    // counted once, by the caller.
    for (const std::string* candidate : {&url, &redirectUrl}) {
        // A missing redirect URL is allowed, since it matters only if the server redirects; a
        // missing first URL fails the check below.
        if (candidate->empty() && candidate == &redirectUrl)
            continue;
        if (!isHttpsUrl(*candidate)) {
            KYV_LOG(LOG_ERROR, "Installer url is not https, not downloading: " + *candidate);
            return {};
        }
    }
    // Handed to each transfer so that a stop can break off a long download instead of waiting for
    // its time limit.
    const auto cancelled = [this] { return versionCheckEnded(); };
    for (;;) {
        KYV_LOG(LOG_INFO, "Downloading new installer from " + url + " with filename " + fileName);
        int32_t status = 0;
        int64_t retryAfter = 0;
        std::string path =
            m_curl.downloadInstaller(udid(), url, fileName, status, retryAfter, m_downloadTimeoutMs, cancelled);
        // The redirect goes to the URL from the release description, not to one named by the
        // server, so it has passed the https check. It is followed once per round.
        if (status == 301 || status == 302) {
            if (redirectUrl.empty()) {
                KYV_LOG(LOG_WARN, "Got " + std::to_string(status) + " but no redirect_url given, will try again later");
                return {};
            }
            KYV_LOG(LOG_INFO, "Downloading new installer from redirect_url " + redirectUrl + " with filename " + fileName);
            path = m_curl.downloadInstaller(udid(), redirectUrl, fileName, status, retryAfter, m_downloadTimeoutMs,
                                            cancelled);
        }
        // This looks at the last transfer made, so a 429 from the redirect URL also leads to a
        // wait and a new round from the first URL. With other results the path goes back as it is,
        // empty or not.
        if (status != 429)
            return path;
        // Straight back to the first URL would be a tight loop.
        retryAfter = std::clamp(retryAfter, kShortestRetryAfter, KYVAPIs::kMaxRetryAfterSeconds);
        KYV_LOG(LOG_DEBUG, "Retry-After is " + std::to_string(retryAfter));
        if (!sleepUnlessEnded(retryAfter))
            return {};
    }
}

// Both conditions must hold: the signature verifies and the signer is exactly the expected
// publisher. A valid signature by somebody else is refused.
bool VTUpdater::installerIsTrusted(const std::string& path)
{
    const WinTrust::Result trust = WinTrust::verifyFile(path);
    if (trust.code == WinTrust::kSuccess && trust.signerSubject == KYV_INSTALLER_PUBLISHER)
        return true;
    KYV_LOG(LOG_ERROR, "Installer " + path + " failed its signature check, trust result " + hex32(trust.code) + ", signer '" + trust.signerSubject + "', giving up, will try again later");
    return false;
}

void VTUpdater::processVersionData(const rapidjson::Value& reply)
{
    if (m_verifyFailed || m_disabled) {
        KYV_LOG(LOG_DEBUG, "getVersion: nothing to do");
        return;
    }
    VersionData data = readVersionData(reply);
    // A key absent from the reply reads as an empty string here, because operator[] adds it.
    const std::string version = data["version"];
    const std::string updaterVersion = data["updater_version"];
    // Both become folder and service paths.
    if (!VersionSchema::isVersionFolderName(version) || !VersionSchema::isUpdaterFolderName(updaterVersion)) {
        KYV_LOG(LOG_ERROR, "Release names version '" + version + "' and updater version '" + updaterVersion + "', which are no folder names, not installing");
        increaseUpdateFailedCounter();
        return;
    }
    const std::string installed = getCurrentVersion();
    const auto release = parseVersion(version);
    const auto current = parseVersion(installed);
    // Any difference leads to an installation, a lower number too: with 3.2.0 installed, a release
    // 3.1.9 is installed. A version that cannot be parsed also counts as different.
    if (m_fullReinstall || !release || !current || !(*release == *current)) {
        install(data);
        return;
    }
    // Read afresh, so a manual update switched on since the last read keeps the folders and
    // services untouched.
    readManualUpdate();
    if (m_manualUpdate) {
        KYV_LOG(LOG_INFO, "detected manual update, doing nothing");
        return;
    }
    deleteOldVersions(version);
    ensureServices(version, updaterVersion);
}

void VTUpdater::install(VersionData& data)
{
    // The reference stays valid although later data[...] calls may add keys, because a std::map
    // does not move its elements.
    const std::string& version = data["version"];
    KYV_LOG(LOG_INFO, "Found a different version " + version);
    KYV_LOG(LOG_DEBUG, std::string("Performing installation, flags are m_fullReinstall: ") + (m_fullReinstall ? "1" : "0"));
    prepareInstallation(version, data["updater_version"]);
    // Refreshes developer mode and the upgrade path together, just before both decide where the
    // installer comes from.
    readSettings();
    std::string path;
    const std::string localInstaller = upgradePath();
    if (m_developerMode && !localInstaller.empty()) {
        KYV_LOG(LOG_INFO, "upgradePath is set, so upgrading from " + localInstaller + " if md5sum matches");
        // Checked and started by path: a file anyone may change could be
        // swapped between the checks and the start, so our own copy is.
        // The developer's file is used up as a download would be.
        path = InstallerFile::copyOf(localInstaller, data["filename"]);
        if (!path.empty() && !sameFile(path, localInstaller))
            removeInstaller(localInstaller);
    } else {
        path = downloadNewInstaller(data["url"], data["filename"], data["redirect_url"]);
    }
    if (path.empty()) {
        // An ending check also yields an empty path; that is no failed update, so the counter
        // stays.
        if (versionCheckEnded())
            return;
        KYV_LOG(LOG_ERROR, "Unable to download or save installer, increasing upgrade failed flag");
        increaseUpdateFailedCounter();
        return;
    }
    const std::string fileMd5 = VTFile::md5Hex(path);
    // Compared letter by letter, so the description must spell the digest just as md5Hex does.
    if (fileMd5 != data["md5"]) {
        KYV_LOG(LOG_ERROR, "MD5sums don't match, giving up, will try again later");
        KYV_LOG(LOG_ERROR, "File md5sum is " + fileMd5 + " but version md5 is " + data["md5"]);
        removeInstaller(path);
        increaseUpdateFailedCounter();
        return;
    }
    KYV_LOG(LOG_INFO, "MD5sums match, running installer");
    if (!installerIsTrusted(path)) {
        removeInstaller(path);
        increaseUpdateFailedCounter();
        return;
    }
    runInstaller(path, data["arguments"], version, data["updater_version"]);
}

void VTUpdater::runInstaller(const std::string& path, const std::string& arguments, const std::string& version,
                             const std::string& updaterVersion)
{
    KYV_LOG(LOG_DEBUG, "Main: Running upgrade using installer " + path + " with arguments: " + arguments);
    // Set before the start, so the service loop already knows of the installation while the
    // installer is being launched.
    m_installing = true;
    wakeServiceLoop();
    // The quotes keep a path with blanks together as the program name; the arguments follow
    // unchanged.
    const std::string commandLine = "\"" + path + "\" " + arguments;
    KYV_LOG(LOG_INFO, "Running installer with command: " + commandLine);
    // A process group of its own, without a console or a window: it outlives
    // this program, and its exit code reaches us through the wait.
    ProcessLauncher::Options options;
    ProcessLauncher::Started started;
    if (const uint32_t error = ProcessLauncher::start(commandLine, options, started)) {
        KYV_LOG(LOG_ERROR, "Main: Could not run installer for upgrading by command '" + commandLine + "'");
        KYV_LOG(LOG_ERROR, "Main: installer CreateProcess error code is " + std::to_string(error));
        increaseUpdateFailedCounter();
        return;
    }
    // A stop or a restart of the check ends the wait, not the installer: it
    // may be replacing this very program.
    while (started.process.wait(kInstallerPollMs) != kyv::platform::Process::kWaitObject0) {
        // On this way out the installer file is kept, as it is still running, and m_installing
        // stays set because the installation has not ended.
        if (versionCheckEnded()) {
            KYV_LOG(LOG_INFO, "Leaving installer " + path + " running, the version check is ending");
            return;
        }
    }
    // Starts from a value other than 0, so an exit code that was not filled in counts as a
    // failure.
    uint32_t exitCode = kyv::platform::Process::kStillActive;
    started.process.exitCode(exitCode);
    KYV_LOG(LOG_INFO, "installer process returned: " + std::to_string(exitCode));
    // Waits until the process has ended, since Windows does not delete the file of a running
    // program.
    removeInstaller(path);
    // Only an installer that succeeded and left every program behind makes
    // a version to run; otherwise the product stays where it is.
    if (exitCode != 0 || !switchToVersion(version, updaterVersion)) {
        KYV_LOG(LOG_ERROR, "Installer of " + version + " ended with " + std::to_string(exitCode) + " or left an incomplete folder, keeping version " + getCurrentVersion());
        increaseUpdateFailedCounter();
        return;
    }
    // Cleared only after a successful switch, so a full reinstall that failed is still wanted at
    // the next check.
    m_fullReinstall = false;
    m_updateReady = true;
    if (m_socket)
        m_socket->sendCommand(cmdUpdateReady, 1, false);
    else
        KYV_LOG(LOG_INFO, "no core socket to notify about update ready");
    m_updateReadySentAt = HostClock::unixTime();
    // When the process is exiting, the state is left as it is and the services are not touched
    // again.
    if (isExiting())
        return;
    m_installing = false;
    wakeServiceLoop();
    ensureServices(version, updaterVersion);
}

/*
 * Runs the version check thread: it waits for its turn, refreshes settings and server names, lets
 * VersionFetch get an answer, and passes a valid release on to processVersionData. Each finished
 * check gives the turn to the wait thread through swapTriggers; a reply that fails the schema
 * keeps the turn, so the next check follows after the retry wait. Stopping goes through
 * versionCheckEnded, which the waits and the fetch ask as well.
 */
#include "updater/VTUpdater.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTSettings.h"
#include "corelib/VTUtil.h"
#include "platform/system/HostClock.h"
#include "updater/VersionFetch.h"
#include "updater/VersionSchema.h"
#include "version/ProductVersion.h"

#include <cctype>

namespace {

using kyv::platform::HostClock;

constexpr int64_t kLookupSeconds = 3600;

} // namespace

std::string VTUpdater::getCurrentVersion()
{
    std::string version = VTSettings::getSetting("Version");
    if (version.empty())
        version = kyv::productVersion();
    std::string trimmed;
    // White space is dropped anywhere in the text, since the result becomes part of a URL path: "
    // 5.6.19\n" gives "5.6.19". The cast is needed because isspace is undefined for negative char
    // values.
    for (const char c : version)
        if (!std::isspace(static_cast<unsigned char>(c)))
            trimmed += c;
    KYV_LOG(LOG_INFO, "currentVersion is " + trimmed);
    return trimmed;
}

std::string VTUpdater::versionUrl()
{
    // The %s stays in the returned text; only the version is filled in here.
    return "https://%s/v2/agent/version/" + getCurrentVersion() + "/exe";
}

bool VTUpdater::versionCheckEnded() const
{
    return isExiting() || m_stopVersionCheck;
}

void VTUpdater::lookUpServerNames(int64_t& lastLookup)
{
    // 0 means no lookup has succeeded yet. After one at 1000000 the names still count as fresh at
    // 1003600 and are looked up again from 1003601 on.
    if (lastLookup != 0 && HostClock::unixTime() - lastLookup <= kLookupSeconds)
        return;
    const auto no = [] { return false; };
    const auto nothing = [] {};
    m_bridgeTrust.refresh(m_curl);
    const ServerNames names = KYVAPIs::getServerNames(
        m_curl, "", [](int, int64_t, const char*) {}, [] { return isExiting(); }, nothing, no, no, nothing,
        nothing, [](ApiId) { return false; });
    // Default names are not taken over: the server name in use stays, and because lastLookup is
    // not moved the next check tries again.
    if (names.usedDefaults()) {
        KYV_LOG(LOG_DEBUG, "could not get server names: " + names.getMessage());
        return;
    }
    lastLookup = HostClock::unixTime();
    KYV_LOG(LOG_DEBUG, "setting api server name to " + names.getServerName());
    m_curl.setServerName(names.getServerName());
}

void VTUpdater::getVersion()
{
    // Both this time and the attempt index inside fetch belong to the running thread, so a restart
    // begins with a new lookup and the shortest wait.
    int64_t lastLookup = 0;
    VersionFetch fetch({
        [this](const ApiRequest& request) { return m_curl.getResponse(request); },
        [](std::chrono::milliseconds step) { HostClock::sleepFor(step); },
        [this] { return versionCheckEnded(); },
        [this] { return m_disabled.load(); },
        [] { return versionUrl(); },
        [this] { readSettings(); },
    });
    if (isExiting())
        return;
    while (!m_stopVersionCheck) {
        const int jitter = VTUtil::getRandomJitter();
        // A restart ends this wait too, so that it never holds the service
        // loop until the next check is due.
        if (!m_checkTrigger.waitUnless(1, [this] { return versionCheckEnded(); }))
            return;
        // Nothing can be checked now, but the turn must still be passed on; otherwise the trigger
        // would stay at 1 and this loop would spin.
        if (udid().empty() || m_verifyFailed || m_disabled) {
            KYV_LOG(LOG_DEBUG, "getVersion: nnop but alive");
            swapTriggers();
            if (isExiting())
                return;
            continue;
        }
        KYV_LOG(LOG_INFO, "getVersion: >>>> Fetching API version");
        if (versionCheckEnded())
            return;
        // The trigger is still 1 here, so the next pass goes straight to the idle branch above,
        // which hands the turn over if the updater is still disabled.
        if (m_disabled) {
            KYV_LOG(LOG_DEBUG, "getVersion: nothing to do, disabled");
            continue;
        }
        readSettings();
        if (!VTSettings::getSetting("veltoInternal").empty()) {
            // Set before the lookup, which replaces this name when it succeeds; while the lookup
            // is skipped as fresh, this name is the one used.
            m_curl.setServerName(KYV_INTERNAL_API_HOST);
            if (!VTSettings::getSetting("testMode").empty())
                m_curl.setServerName("");
        }
        lookUpServerNames(lastLookup);

        // Copied once, because the fetch can read the settings again and the branch after it must
        // judge the path that was really taken.
        const bool testPath = m_developerMode;
        const auto answer = testPath ? fetch.testPath(jitter, versionPath()) : fetch.normalPath(jitter);
        if (!answer)
            return;
        // An answer can be unusable in two ways: the updater was disabled during the fetch, or a
        // canned answer did not succeed. Only the second waits here; the first falls through to
        // the idle branch of the next pass.
        if (VersionFetch::isUsable(*answer)) {
            KYVLogger::logDdosEvent("version", "call tavrin", "SUCCESS");
            KYV_LOG(LOG_INFO, "getVersion: <<<< Got version: " + answer->toString());
            // This flag may have been raised while the fetch was running; the answer is then
            // dropped and the turn passed on.
            if (m_verifyFailed) {
                swapTriggers();
            } else if (rapidjson::Document reply; VersionSchema::validate(answer->getBody(), reply)) {
                fetch.resetAttempts();
                processVersionData(reply);
                swapTriggers();
            } else if (!fetch.retryAfterInvalid(jitter, *answer)) {
                return;
            }
        } else if (testPath && !m_disabled && !fetch.waitAfterUnusable(jitter)) {
            return;
        }
        if (isExiting())
            return;
    }
}

// Must be called from another thread, since the version thread cannot join itself. The stop flag
// goes up before the wake, so the woken thread sees it, and down only after the join, so the old
// thread cannot miss it.
void VTUpdater::restartVersionThread()
{
    m_stopVersionCheck = true;
    m_checkTrigger.wake();
    if (m_versionThread.joinable())
        m_versionThread.join();
    increaseUpdateFailedCounter();
    m_stopVersionCheck = false;
    try {
        // If the thread cannot be created, m_versionThread stays unjoinable: no check runs, and
        // the next restart skips the join and tries again.
        m_versionThread = std::thread(&VTUpdater::getVersion, this);
    } catch (const std::system_error&) {
        KYV_LOG(LOG_ERROR, "Server: Could not create thread to check version api.");
    }
}

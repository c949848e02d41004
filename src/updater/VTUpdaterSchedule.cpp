/*
 * Keeps the rhythm of the version checks and reads the settings that steer them. Two triggers pass
 * a turn between two threads: while the check trigger is 1 the check thread works, and while the
 * wait trigger is 1 waitAnHour sleeps until the next check is due. Both sides hand the turn on
 * through swapTriggers. Settings are first gathered into one value and then copied to the members.
 */
#include "updater/VTUpdater.h"

#include "common/ExitWake.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"
#include "platform/system/HostClock.h"
#include "common/DecimalText.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

using kyv::platform::HostClock;

constexpr int kWaitSpread = 600;
constexpr int64_t kShortestWait = 3000;
// A longer setting still sees a check every day.
constexpr int64_t kLongestWait = 86400;

// The decimal number 1, however it goes on; anything else is off.
bool readsAsOne(const std::string& text)
{
    const auto value = readDecimal(text);
    return value && *value == 1;
}

} // namespace

void VTUpdater::swapTriggers()
{
    // The trigger that is up goes down before the other goes up, so this function does not raise
    // both at once. Anything but 1 in the check trigger hands the turn to the check thread.
    if (m_checkTrigger.get() == 1) {
        m_checkTrigger.set(0);
        m_waitTrigger.set(1);
    } else {
        m_waitTrigger.set(0);
        m_checkTrigger.set(1);
    }
}

int64_t VTUpdater::chooseWaitSeconds(int randomValue)
{
    // For a non-negative random value this gives 3000 to 3599 seconds: 1234 % 600 is 34, so the
    // wait is 3034.
    int64_t wait = randomValue % kWaitSpread + kShortestWait;
    const std::string setting = VTSettings::getSetting("versionWaitTime");
    if (setting.empty())
        return wait;
    const auto seconds = readDecimal(setting);
    if (!seconds) {
        KYV_LOG(LOG_WARN, "waitAnHour: invalid input for versionWaitTime");
    } else if (*seconds > 0) {
        // A setting of 100000 is cut to 86400. Zero and negative numbers skip this branch and keep
        // the random wait.
        wait = std::min(*seconds, kLongestWait);
        KYV_LOG(LOG_INFO, "waitAnHour: version check wait time has been manually set to: " + std::to_string(wait) + " seconds");
    }
    return wait;
}

void VTUpdater::waitAnHour()
{
    while (!isExiting()) {
        m_waitTrigger.waitUntil(100, 1);
        if (isExiting())
            return;
        // Chosen anew in each round, so a changed versionWaitTime counts from the next wait on,
        // not for one already running.
        const int64_t wait = chooseWaitSeconds(std::rand());
        KYV_LOG(LOG_INFO, "Version check done, waiting for " + std::to_string(wait) + " seconds");
        // True means the process is exiting; the turn is then not handed back, and no further
        // check is started from here.
        if (waitForExitUntil(ExitWake::deadlineAfter(HostClock::realTime(std::chrono::seconds(wait)))))
            return;
        swapTriggers();
    }
}

VTUpdater::Settings VTUpdater::settingsNow()
{
    Settings settings;
    settings.developerMode = readsAsOne(VTSettings::getSetting(kDeveloperSwitch));
    settings.manualUpdate = manualUpdateNow();
    // The paths and the simulated update are read in developer mode alone; otherwise they keep the
    // defaults of Settings.
    if (settings.developerMode) {
        settings.versionPath = VTSettings::getSetting("versionPath");
        settings.upgradePath = VTSettings::getSetting("upgradePath");
        settings.simulateUpdateReady = VTSettings::getSetting("simulateUpdateReady") == "1";
    }
    settings.disabled = VTSettings::getSetting("disableUpdater") == "1";
    return settings;
}

bool VTUpdater::manualUpdateNow()
{
    return readsAsOne(VTSettings::getSetting("manualUpdate"));
}

void VTUpdater::readManualUpdate()
{
    m_manualUpdate = manualUpdateNow();
}

void VTUpdater::readSettings()
{
    const Settings settings = settingsNow();
    m_manualUpdate = settings.manualUpdate;
    m_developerMode = settings.developerMode;
    KYVLogger::setPlainText(settings.developerMode);
    m_curl.setTestMode(settings.developerMode);
    {
        // Both paths change under one lock, so a reader that takes it does not see one old and one
        // new. They are assigned in either mode, which also replaces the paths left from developer
        // mode.
        std::lock_guard lock(m_textMutex);
        m_versionPath = settings.versionPath;
        m_upgradePath = settings.upgradePath;
    }
    // Only the installation and the switch to a complete version clear it.
    if (settings.simulateUpdateReady)
        m_updateReady = true;
    m_disabled = settings.disabled;
}

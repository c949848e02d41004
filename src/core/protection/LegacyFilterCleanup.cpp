/*
 * Drives the removal as a blocking loop on the calling thread; the pause is passed in as a
 * function, and a true answer from it ends the work at once with nothing recorded.
 */
#include "core/protection/LegacyFilterCleanup.h"

#include "common/ExitingFlag.h"
#include "core/protection/KYVPacketFilter.h"
#include "corelib/VTSettings.h"

namespace {

constexpr std::chrono::seconds kPause{60};

} // namespace

void LegacyFilterCleanup::removeLegacyFiltersThread(const Sleep& sleep)
{
    if (sleep(kPause))
        return;
    if (KYVPacketFilter::removeLegacyNotificationFilters()) {
        VTSettings::saveSetting("legacyFiltersRemoved", "1");
        return;
    }
    while (!KYVPacketFilter::removeLegacyNotificationFilters()) {
        if (sleep(kPause))
            return;
    }
}

bool LegacyFilterCleanup::defaultSleep(std::chrono::seconds length)
{
    return waitForExit(length);
}

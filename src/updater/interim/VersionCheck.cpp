// Interim: the version check, its restart and the clean-up of old updater
// files, until they land. The check thread keeps its turn with the wait
// thread, so the schedule runs as it will, but nothing is checked, installed
// or deleted.
#include "updater/VTUpdater.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"

void VTUpdater::getVersion()
{
    while (!isExiting()) {
        m_checkTrigger.waitUntil(100, 1);
        if (isExiting())
            return;
        KYV_LOG(LOG_INFO, "getVersion: version check not available yet");
        swapTriggers();
    }
}

void VTUpdater::restartVersionThread()
{
    KYV_LOG(LOG_WARN, "restartVersionThread: version check not available yet");
}

void VTUpdater::deleteOldUpdaterFiles()
{
    KYV_LOG(LOG_INFO, "deleteOldUpdaterFiles: clean-up of old updater files not available yet");
}

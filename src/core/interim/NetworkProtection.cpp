#include "core/interim/NetworkProtection.h"

#include "common/KYVLogger.h"

void MIManagedManager::destroyInstance()
{
    KYV_LOG(LOG_DEBUG, "MIManagedManager: the directory DNS manager is not built yet, nothing to release");
}

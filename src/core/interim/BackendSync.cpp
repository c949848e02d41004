// Interim: the back-end synchronisation's operations that the commands call,
// until that subsystem lands. Each one reports that it could not do its work.
#include "core/interim/BackendSync.h"

#include "common/KYVLogger.h"
#include "core/server/SocketMessages.h"
#include "core/server/VTServer.h"
#include "corelib/VTSettings.h"

bool uninstallCA()
{
    if (VTSettings::getSetting("injf").empty())
        return true;
    KYV_LOG(LOG_ERROR, "Failure removing CA from system and firefox stores");
    return false;
}

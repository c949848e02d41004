#include "core/server/VTServer.h"

#include "common/KYVLogger.h"
#include "core/server/KYVDatabase.h"
#include "core/sync/UninstallKey.h"
#include "corelib/KYVConstants.h"
#include "platform/host/WinPath.h"

#include <filesystem>

int VTServer::canUninstall(const std::string& key)
{
    try {
        KYVLogger::init("TEST", true, LOG_FILE_TEST);
    } catch (const std::exception&) {
        // The check does not depend on its log.
    }
    // Opening would create a missing database; a missing or unreadable one
    // says nothing about the key, so it refuses.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(kyv::platform::WinPath::toHost(KYVDatabase::kSettingsFile), ec)) {
        KYV_LOG(LOG_ERROR, "canUninstall: no settings database, refusing");
        return 1;
    }
    std::string stored;
    {
        KYVDatabase database(Settings);
        if (!database.isOpen()) {
            KYV_LOG(LOG_ERROR, "canUninstall: settings database unreadable, refusing");
            return 1;
        }
        stored = database.getSetting(KYVConstants::kUninstallKey, "");
    }
    // The database keeps a salted digest of the key; empty means no key.
    if (stored.empty() || UninstallKey::matches(stored, key))
        return 0;
    return 1;
}

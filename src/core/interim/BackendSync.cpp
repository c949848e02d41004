// Interim: the back-end synchronisation's operations that the commands call,
// until that subsystem lands. Each one reports that it could not do its work.
#include "core/interim/BackendSync.h"

#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/server/SocketMessages.h"
#include "core/server/VTServer.h"
#include "corelib/VTSettings.h"

#include <openssl/crypto.h>

bool uninstallCA()
{
    if (VTSettings::getSetting("injf").empty())
        return true;
    KYV_LOG(LOG_ERROR, "Failure removing CA from system and firefox stores");
    return false;
}

void VTServer::processRegisterCommand(json_object* command)
{
    std::string deviceName = KYVJSON::getString(command, "deviceName");
    std::string pin = KYVJSON::getString(command, "pin", true);
    std::string deployKey = KYVJSON::getString(command, "deployKey", true);
    if (deviceName.empty()) {
        KYV_LOG(LOG_ERROR, "Request to register missing deviceName");
        return;
    }
    if (pin.empty() && deployKey.empty()) {
        KYV_LOG(LOG_ERROR, "Request to register missing deployKey and pin");
        return;
    }
    {
        std::lock_guard lock(m_registrationMutex);
        m_registrationDeviceName = std::move(deviceName);
        m_registrationPin.assign(pin.begin(), pin.end());
        m_registrationDeployKey.assign(deployKey.begin(), deployKey.end());
    }
    OPENSSL_cleanse(pin.data(), pin.size());
    OPENSSL_cleanse(deployKey.data(), deployKey.size());
    trigger(Register).set(1);
}

bool VTServer::isReauthTimerRunning()
{
    return false;
}

void VTServer::startReauthTimer(int64_t)
{
    KYV_LOG(LOG_DEBUG, "startReauthTimer: not available yet, no re-authentication timer armed");
}

/*
 * Copies the gateway lists of an OpenVPN reply into the shared record while holding its mutex.
 */
#include "core/sync/GatewayServers.h"

#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"

void recordOvpnServers(const GatewayServers& servers, json_object* connection)
{
    std::lock_guard lock(servers.mutex);
    const std::vector<std::string> connect = KYVJSON::arrayToStringList(connection, "connect");
    servers.testServers = KYVJSON::arrayToStringList(connection, "test");
    // The test list has been replaced by now, even when the connect list is empty.
    if (connect.empty()) {
        KYV_LOG(LOG_DEBUG, "connectIPs empty?");
        return;
    }
    servers.closest = connect.front();
    servers.closestPort = 1194;
    VTSettings::saveSetting("lastClosestServer", servers.closest);
}

/*
 * Gives tests static access to private members of a connection: OpenVPN log scan results, recorded
 * routes, queued notifications and TAP repairs. It keeps no state; each call works on the
 * connection passed in, and the readers of shared lists take that list's mutex.
 */
#pragma once

#include "core/vpn/VTVPNConn.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The private state and operations of the connection's OpenVPN log scan and
// TAP adapter repairs, for their tests.
class VTVPNConnProbe {
public:
    static bool scan(VTVPNConn& connection, bool& fatal) { return connection.checkOvpnLogForErrors(fatal); }
    static void recordRoutes(VTVPNConn& connection, bool on) { connection.m_bRecordRoutes = on; }
    static bool recording(VTVPNConn& connection) { return connection.m_bRecordRoutes; }
    static std::vector<std::string> recordedRoutes(VTVPNConn& connection)
    {
        // The copy is made before the lock is released, so the caller can look at it while worker
        // threads go on recording.
        std::lock_guard lock(connection.m_routesMutex);
        return connection.m_recordedRoutes;
    }
    static uint16_t managementPort(VTVPNConn& connection) { return connection.m_mgmtPort; }
    static int fatalErrors(VTVPNConn& connection) { return connection.m_ovpnFatalErrorCount; }
    static std::vector<VpnNotification> queued(VTVPNConn& connection)
    {
        std::lock_guard lock(connection.m_notifyMutex);
        return {connection.m_notifications.begin(), connection.m_notifications.end()};
    }
    // OpenVPN as the connection, connected.
    static void connectOpenVpn(VTVPNConn& connection)
    {
        // The type is needed as well as the state: with no connection type the getters report
        // Disconnected whatever OpenVPN holds.
        connection.m_connectionType = VpnType::OpenVpn;
        connection.setOvpnState(VpnConnected);
    }

    static std::string findTapAdapterName(VTVPNConn& connection) { return connection.findTapAdapterName(); }
    static void fixTapDnsFlags(VTVPNConn& connection) { connection.fixTapDnsFlags(); }
    static void toggleTapAdapter(VTVPNConn& connection) { connection.toggleTapAdapter(); }
};

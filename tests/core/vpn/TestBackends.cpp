// The connection's three back ends for these tests, linked in place of the
// product's: they do what backendScript() says and note what was asked.
#include "TestBackends.h"

#include "core/vpn/VTVPNConn.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <algorithm>

// Made on first use and shared by the tests and the back ends. It lives as long as the process, so
// a value set by one test stays until something sets it back.
BackendScript& backendScript()
{
    static BackendScript script;
    return script;
}

std::mutex& backendScriptMutex()
{
    static std::mutex mutex;
    return mutex;
}

namespace {

// Takes the lock because attempts may be noted on a connection's own threads, and growing the
// vector can move its contents.
void attempt(const std::string& what)
{
    std::lock_guard lock(backendScriptMutex());
    backendScript().attempts.push_back(what);
}

} // namespace

// WireGuard.

bool VTVPNConn::connectToWireguardServer(int port, const std::string&)
{
    // Noted before the port is checked, so refused ports show up in the list too.
    attempt("wireguard " + std::to_string(port));
    const auto& ports = backendScript().wireguardConnectsOn;
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
        return false;
    // The state is set before the signal, so a thread woken by it finds the connection up. Routes
    // come last, and their result becomes the result of the connect.
    m_wireguardState = VpnConnected;
    m_connectedCond.set(1);
    if (!m_bUseAgentWireguard && backendScript().wireguardAddsRoutes)
        return manuallyAddRoutes();
    return true;
}

void VTVPNConn::stopWireGuard()
{
    ++backendScript().wireguardStops;
    if (!m_bUseAgentWireguard) {
        // Without this flag the routes stay behind after the stop, for a later connection to
        // recover and remove.
        if (backendScript().wireguardStopRemovesRoutes)
            manuallyRemoveRoutes();
        restoreSmbMultichannel();
    }
    m_wireguardState = VpnDisconnected;
}

bool VTVPNConn::kyvAgentV2WireguardDisconnect()
{
    ++backendScript().agentDisconnects;
    return true;
}

// A thread body with nothing to measure: it just blocks until the connection quits.
void VTVPNConn::wgStats()
{
    waitForQuit();
}

// OpenVPN.

bool VTVPNConn::connectManagementSocket(bool)
{
    return backendScript().managementAnswers;
}

bool VTVPNConn::GetOVPNConnState()
{
    return backendScript().adoptedConnected;
}

// Removes the OpenVPN log, as the real clean-up does.
void VTVPNConn::shutdownOpenVpn()
{
    // Keeps the result of the removal, so a test can tell whether the log could be deleted at that
    // moment.
    backendScript().logRemovalAtShutdown = kyv::platform::FileHandle::remove(kyv::platform::WinPath::toHost(kOvpnLog));
}

void VTVPNConn::stopOpenVpnProcess() { }

bool VTVPNConn::readOvpnContents()
{
    return backendScript().profileReadable;
}

bool VTVPNConn::connectToOpenVpn(const std::string&)
{
    attempt("openvpn");
    if (!backendScript().openVpnConnects)
        return false;
    setOvpnState(VpnConnected);
    m_connectedCond.set(1);
    return true;
}

void VTVPNConn::cleanupAfterOpenVpnStop()
{
    ++backendScript().openVpnStops;
    // Notes whether the stop came while the connection was quitting, since the flag may change
    // later.
    backendScript().quittingAtOpenVpnStop = m_bQuitting;
    setOvpnState(VpnDisconnected);
}

void VTVPNConn::removeTunAdapter(bool) { }
void VTVPNConn::ensureOpenVpnNotRunning() { }
// Counted so that a test can compare the deletion's place with that of the Disconnected report.
void VTVPNConn::deleteOpenVpnFiles() { ++backendScript().openVpnFileDeletions; }
bool VTVPNConn::ensureWintunAdapter() { return backendScript().wintunAdapterMade; }
void VTVPNConn::mgmtMonitorThread() { waitForQuit(); }
void VTVPNConn::sigtermThread() { waitForQuit(); }

// IPsec.

bool VTVPNConn::hasIPSecConnection() { return false; }
void VTVPNConn::removeVPNConnection(bool) { m_ipsecState = VpnDisconnected; }
void VTVPNConn::removeVPNCACert() { }
void VTVPNConn::removeCACert() { }
void VTVPNConn::removeIpsecBundles() { }
void VTVPNConn::checkIPSecAdapter(bool) { }

bool VTVPNConn::tryIPSecServer(const ServerRecord& server)
{
    attempt("ipsec " + server.host);
    if (!backendScript().ipsecConnects) {
        // Grows with each refusal and goes back to zero on success: two refusals and a success
        // give 1, 2, 0.
        ++m_ipsecFailureCount;
        return false;
    }
    m_ipsecFailureCount = 0;
    m_ipsecState = VpnConnected;
    return true;
}

int VTVPNConn::readIpsecEntryServer(std::string& address)
{
    address.clear();
    return 623;
}

void VTVPNConn::ipsecStatsThread() { waitForQuit(); }
void VTVPNConn::ipsecStateThread() { waitForQuit(); }

// A failed attempt reports at once here.
void VTVPNConn::paceFailedConnect(const ServerRecord&) { }

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What the test definitions of the connection's back ends do and saw; the
// fixture resets it for every test.
struct BackendScript {
    // WireGuard: the connect result per port (absent ports fail); an
    // in-process connect adds the tunnel routes as the real one does.
    std::vector<int> wireguardConnectsOn;
    bool wireguardAddsRoutes = false;
    bool wireguardStopRemovesRoutes = false;
    // OpenVPN.
    bool profileReadable = true;
    bool openVpnConnects = false;
    bool managementAnswers = false;
    bool adoptedConnected = false;
    // What the shutdown's removal of the OpenVPN log answered (2: no log).
    uint32_t logRemovalAtShutdown = 0;
    // What the Wintun adapter's creation answers.
    bool wintunAdapterMade = false;
    // IPsec: a failed dial raises the failure count, as the real one does.
    bool ipsecConnects = false;

    // Seen: the back-end attempts in order ("wireguard 51820", "openvpn",
    // "ipsec HOST"), and the stops.
    std::vector<std::string> attempts;
    int wireguardStops = 0;
    int agentDisconnects = 0;
    int openVpnStops = 0;
    int openVpnFileDeletions = 0;
    bool quittingAtOpenVpnStop = false;
};

BackendScript& backendScript();
std::mutex& backendScriptMutex();

#pragma once

#include <filesystem>
#include <string>

namespace kyv::platform {

// The gateway of the simulated machine (`kyvsim gateway`): two network
// namespaces of the root, the machine's and the gateway's, named from the
// root's path (so roots side by side never meet) and joined by a veth pair
// on 198.18.99.0/24; in the gateway's, a wireguard-go peer holding
// 192.0.0.1 that accepts one client key. The root's gateway.json gives the
// local back end the keys and the endpoint, and the service manager the
// machine's namespace; the machine's LAN adapter is recorded in the
// simulated host. Needs root, ip, /dev/net/tun, wireguard-go and wg.
class Gateway {
public:
    static constexpr const char* kEndpoint = "198.18.99.2:51820";
    static constexpr const char* kTunnelAddress = "192.0.0.1";
    static constexpr const char* kClientAddress = "192.0.0.2";
    static constexpr const char* kLanInterface = "kyvlan0";
    static constexpr const char* kGatewayLanInterface = "kyvgwlan";
    static constexpr const char* kTunnelInterface = "kyvgw0";

    // What the current root's gateway is called and kept in, whether it runs or not.
    struct Names {
        std::string machineNamespace;
        std::string gatewayNamespace;
        std::filesystem::path folder; // the root's gateway folder
        std::filesystem::path machineWireguardFolder; // the machine's /var/run/wireguard
        std::filesystem::path gatewayWireguardFolder; // the gateway's
    };
    static Names names();

    // Why the gateway cannot be made on this machine; empty when it can.
    static std::string missingPrerequisite();

    // Makes it all and writes gateway.json; empty on success, else why, with
    // nothing left made. A start while started fails.
    static std::string start();
    // Ends every process in both namespaces and removes them, the veth pair,
    // the records and the files; nothing when there is nothing. Empty on
    // success, else what could not be removed.
    static std::string stop();
    // The gateway's `wg show` (peers, latest handshake, transfer); false with
    // why in output when it does not run.
    static bool show(std::string& output);
    // Ends the gateway's wireguard-go peer (the tunnel device goes with it),
    // the rest of the gateway left running; nothing when it has ended.
    // Empty on success, else why.
    static std::string stopWireguard();
};

} // namespace kyv::platform

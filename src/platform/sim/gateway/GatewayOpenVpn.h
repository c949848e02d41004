#pragma once

#include <filesystem>
#include <string>

namespace kyv::platform {

// A real openvpn server beside the gateway's WireGuard peer, in the
// gateway's network namespace (`kyvsim gateway openvpn`): UDP on the
// gateway's LAN address, port 1194, tunnel 198.19.37.0/24 with the server
// on 198.19.37.1; it pushes a route to the gateway's tunnel address,
// which then answers on the gateway's loopback, so a client's check of its
// tunnel works over OpenVPN as over WireGuard. Its CA and server certificate are made with openssl at
// each start; a user and a fresh password are checked by a via-file
// script. openvpn.json in its folder (owner-only) gives the local back end
// the CA, the user and the password for the tenant's OpenVPN document.
// Needs a started gateway, openvpn and openssl.
class GatewayOpenVpn {
public:
    static constexpr const char* kServerTunnelAddress = "198.19.37.1";
    static constexpr const char* kUser = "kyv-run";
    static constexpr int kPort = 1194;

    static std::filesystem::path folder();
    // The record the back end reads ("ca", "user", "password", "pid").
    static std::filesystem::path file();

    // Why it cannot run on this machine; empty when it can.
    static std::string missingPrerequisite();
    // Starts it and returns once it serves; empty on success, else why, with
    // nothing left made. A start while started fails.
    static std::string start();
    // From now on the server refuses every password, the record's too
    // (a fresh one no file names is what it expects); empty on success.
    static std::string refuse();
    // Ends it and removes its files; nothing when it does not run.
    static std::string stop();
};

} // namespace kyv::platform

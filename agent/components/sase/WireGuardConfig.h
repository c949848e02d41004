#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// The tunnel a connect request describes, checked and decoded. It holds the
// tunnel's private key: never log it or the document it came from.
struct wireGuardConfig {
    std::vector<std::string> AllowedIPs;
    std::vector<std::string> DNS;
    std::string DNSSuffix;
    std::string EndpointIP;
    std::vector<int> EndpointPorts;
    std::array<std::uint8_t, 32> PrivateKey{};
    std::array<std::uint8_t, 32> PublicKey{};
    std::vector<std::string> Routes;
    std::string KYVIP;
    bool UseLocalDNS = false;
};

// Section name to key to value; keys before the first header live under "".
using wireguardINIMap = std::map<std::string, std::map<std::string, std::string>>;

// The connect document (JSON with the WireGuard INI text inside) as its
// record; the first refusal ends the conversion and no partial record is used.
Result<wireGuardConfig> wireguardfileToConfig(std::string_view document);

Result<wireguardINIMap> parseWireguardfileWireguardINI(std::string_view text);

// Fills the INI half of the record: keys, tunnel address, allowed networks.
Error wireguardINIToConfig(const wireguardINIMap& ini, wireGuardConfig& config);

} // namespace kyv::agent::sase

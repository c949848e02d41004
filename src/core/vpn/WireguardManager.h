#pragma once

#include "core/vpn/VpnRecords.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The core's own driver of the WireGuard-NT library for the in-process
// tunnel: it parses the back end's configuration text and declares the
// operations that bring the adapter up, take it down and read the peer's
// counters. One instance per process (instance()); every operation of an
// implementation runs under the recursive lock.
class WireguardManager {
public:
    virtual ~WireguardManager() = default;
    WireguardManager(const WireguardManager&) = delete;
    WireguardManager& operator=(const WireguardManager&) = delete;

    // The process-wide manager, made on first use and never destroyed.
    static WireguardManager* instance();

    virtual bool initialize() = 0;
    virtual void cleanup() = 0;
    virtual bool connectWireguard(int port, const WireguardConfig& record, const std::string& primaryIp) = 0;
    virtual bool close() = 0;
    virtual bool getConnectionStats(uint64_t& received, uint64_t& sent, std::string& endpointIp,
                                    std::string& endpointPort, uint64_t& lastHandshake) = 0;

    // Parses the configuration text; true when an allowed network, the
    // address, the endpoint address and both keys are there. Keys must be
    // Base64 of exactly 32 bytes, the address a dotted IPv4 address (a
    // "/N" after it is cut: the tunnel's prefix is fixed) and each allowed
    // network an IPv4 address with a numeric prefix of at most 32; a value
    // that is not is refused with a Warn line and its field left empty.
    bool setConfig(const WireguardConfig& record);
    // False (nothing stored) outside 0 to 65535.
    bool setPort(int port);

    std::string getAddress();
    std::vector<std::string> getAllowedIPs();
    std::string getDns();
    int getPort();
    std::string getPrivateKey();
    std::string getPublicKey();
    std::string getEndpointIp();
    uint16_t mtu() const { return m_mtu; }

protected:
    WireguardManager() = default;

    const uint16_t m_mtu = 1416;
    std::recursive_mutex m_lock;
    std::vector<std::string> m_allowedIps;
    std::string m_address;
    std::string m_dns;
    std::string m_endpointIp;
    int32_t m_port = 0;
    std::string m_publicKey;
    std::string m_privateKey;
};

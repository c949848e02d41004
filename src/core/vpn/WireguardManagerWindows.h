#pragma once

#include "core/vpn/WireGuardNtTypes.h"
#include "core/vpn/WireguardManager.h"

#include <cstdint>
#include <string>

// The manager over the WireGuard-NT library in the product folder: loads
// it, makes the adapter "KYVTramvex" (removing leftovers of earlier runs
// first), gives it its address, routes, metric and MTU through the IP
// Helper, hands the library the one-peer configuration and brings the
// adapter up. The library and the adapter are released by cleanup and
// close, never by the destructor.
class WireguardManagerWindows : public WireguardManager {
public:
    static constexpr const char* kLibraryPath = "c:\\Program Files\\KYV Connect\\wireguard.dll";
    static constexpr const char* kAdapterName = "KYVTramvex";

    WireguardManagerWindows() = default;

    bool initialize() override;
    void cleanup() override;
    bool connectWireguard(int port, const WireguardConfig& record, const std::string& primaryIp) override;
    bool close() override;
    bool getConnectionStats(uint64_t& received, uint64_t& sent, std::string& endpointIp, std::string& endpointPort,
                            uint64_t& lastHandshake) override;

    bool createAdapter();
    void cleanupOrphanedAdapters();
    bool configureAdapter(const std::string& address, const std::string& dns);
    void disableDnsRegistration();
    bool setWireGuardAdapterState();
    static void wireguardDllLogger(uint32_t level, uint64_t timestamp, const char16_t* message);

private:
    const void* m_library = nullptr;
    wgnt::Adapter m_adapter = nullptr;
};

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/components/sase/SaseStats.h"
#include "agent/components/sase/WireGuardConfig.h"
#include "agent/components/sase/WireGuardNT.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// The tunnel adapter's fixed identity.
inline constexpr const char* kAdapterName = "KYVTramvex";
inline constexpr windowsapi::Guid kyvTramvexGuid{0xD28F4DEE, 0x2CA6, 0x4E75, {0x85, 0xF9, 0xD9, 0xEF, 0x88, 0x88, 0x2C, 0x67}};

// Log forms of the library's records; keys are cut to their first 8 hex
// digits and the private key never appears.
std::string interfaceLogForm(const WireGuardInterface& interface);
std::string peerLogForm(const WGMPeer& peer);

// Windows time (100 ns since 1601) as Unix seconds; 0 for no time or one
// before 1970.
std::uint64_t windowsToUnixTimeConverter(std::uint64_t windowsTime);

// The bring-up engine's adapter steps: create the "KYVTramvex" adapter,
// give it its peer and address, switch the library's log on, remove it
// again (also when it lingers in the device tree) and read its statistics.
class wireGuardManagement {
public:
    static constexpr int defaultStaleAdapterRetries = 3;
    static constexpr std::uint32_t MaxMTU = 1420;

    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    wireGuardManagement();

    // The waits of the presence checks and the configuration read-back,
    // and the binding's LUID waits (tests pass their own).
    void setSleeper(Sleeper sleeper);

    void setConfig(wireGuardConfig config) { m_config = std::move(config); }
    const std::optional<WinAdapter>& adapter() const { return m_adapter; }
    WireGuardNT& binding() { return m_wg; }

    Error constructAdapter();
    Error configureAdapter(int port);
    Error configureInterfaceAddress();
    Error setupLogging(WireguardLoggingFunc callback);
    void shutdownAdapter();
    Result<bool> isAdapterStillPresent(int retries);
    Result<bool> findKYVTramvexinDeviceTree();
    Error setAdapterAdminStatusDown(std::uint32_t interfaceIndex);
    Result<saseStats> GetStats();
    Error RecreateAdapter();

private:
    WireGuardNT m_wg;
    wireGuardConfig m_config;
    std::optional<WinAdapter> m_adapter;
    Sleeper m_sleep;
};

} // namespace kyv::agent::sase

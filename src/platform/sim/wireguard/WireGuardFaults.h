#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::platform {

// Faults and switches of the simulated WireGuard-NT library, shared by every
// process of the root until cleared (names as WireGuardStore gives them:
// "luid-zero COUNT", "create CODE", "sticky", "set-config CODE",
// "stale-size COUNT"); backed mode makes each new adapter a real
// wireguard-go device in the creating process's network namespace.
class WireGuardFaults {
public:
    // Throws std::invalid_argument for a name it does not know.
    static void set(const std::string& name, uint32_t value = 1);
    static void backed(bool on);
    static void clear();
    // The size of each configuration buffer the library was handed, in order.
    static std::vector<uint32_t> configSizes();
    // "NAME index=N luid=N up=0|1 linux=NAME" per live adapter.
    static std::vector<std::string> adapters();
};

} // namespace kyv::platform

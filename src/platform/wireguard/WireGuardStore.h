#pragma once

#include "platform/host/HostState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The WireGuard-NT adapters of the simulated host, shared by every process
// of a root: each has its IP Helper interface (alias the adapter's name,
// type 53, description "TUNNELTYPE Tunnel") and its device-tree entry under
// "SWD\Wireguard" with the adapter-name property. Also the library's
// simulated faults, the sizes of the configuration buffers it was handed,
// and the switch that backs new adapters with real wireguard-go devices.
class WireGuardStore {
public:
    struct Adapter {
        int64_t id = 0;
        std::string name;
        std::string tunnelType;
        std::string guid; // braced, upper case
        uint32_t ifIndex = 0;
        uint64_t luid = 0;
        uint32_t devInst = 0;
        bool up = false;
        bool logging = false;
        std::string config; // the last configuration buffer, as handed over
        std::string linuxName; // the wireguard-go device; empty when not backed
        // The process that created the adapter, and its wireguard-go (0
        // when not backed), each with its start time.
        uint32_t ownerPid = 0;
        std::string ownerStart;
        uint32_t daemonPid = 0;
        std::string daemonStart;
    };

    // Fault names: "luid-zero" (the LUID answers 0 for COUNT questions),
    // "create" (creation fails with CODE), "sticky" (a closed adapter's
    // device entry and interface stay), "set-config" (configuration is
    // refused with CODE), "stale-size" (COUNT size probes answer the
    // interface record's size alone, as when the configuration grew since).
    static constexpr const char* kFaultLuidZero = "luid-zero";
    static constexpr const char* kFaultCreate = "create";
    static constexpr const char* kFaultSticky = "sticky";
    static constexpr const char* kFaultSetConfig = "set-config";
    static constexpr const char* kFaultStaleSize = "stale-size";

    // The adapter-name property key of the device tree.
    static constexpr const char* kNamePropertyGuid = "{65726957-7547-7261-644E-616D654B6579}";
    static constexpr uint32_t kNamePropertyId = 3;
    static constexpr const char* kNetClassGuid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
    static constexpr const char* kEnumerator = "SWD\\Wireguard";

    // Adds the adapter with its interface and device entry, owned by the
    // calling process; an interface of that alias that no adapter holds (a
    // zombie's) is taken over. Orphans go first (removeOrphans). 183 for a
    // name or GUID another adapter has.
    static uint32_t create(Adapter& adapter);
    // An adapter whose creator no longer runs, or whose device entry was
    // removed, is gone as the driver would have it: its wireguard-go is
    // ended (and with it the Linux link), its IP Helper interface with its
    // addresses and routes, its device entry and its record removed. The
    // names of the adapters removed.
    static std::vector<std::string> removeOrphans();
    static bool orphaned(const Adapter& adapter);
    // Removes it with its interface and device entry (both stay when sticky).
    static void close(int64_t id);
    static std::optional<Adapter> find(int64_t id);
    static std::optional<Adapter> findByName(const std::string& name);
    static std::vector<Adapter> adapters();
    static void setUp(int64_t id, bool up);
    static void setLogging(int64_t id, bool on);
    static void setConfig(int64_t id, const std::string& config);
    static void recordConfigSize(uint32_t size);

    // A fault's value, if armed; counted faults spend one use.
    static std::optional<uint32_t> takeFault(const std::string& name);
    static bool backed();

    // Simulator controls (reached through platform/sim/wireguard).
    static void setFault(const std::string& name, uint32_t value);
    static void setBacked(bool on);
    static std::vector<uint32_t> configSizes();
    static void clear();
};

} // namespace kyv::platform

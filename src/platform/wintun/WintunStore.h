#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The Wintun adapters of the simulated host, shared by every process of a
// root. Each belongs to a pool and has its IP Helper interface (alias the
// adapter's name, type 53, description "POOL Tunnel", down) and the Linux
// tun name a program given the adapter would make its device under; once
// that device exists, the interface shows its status and addresses. Also
// the library's simulated faults.
class WintunStore {
public:
    struct Adapter {
        int64_t id = 0;
        std::string pool;
        std::string name;
        std::string guid; // braced, upper case
        uint32_t ifIndex = 0;
        uint64_t luid = 0;
        std::string linuxName;
    };

    // Fault names: "create" (creation fails with CODE until cleared).
    static constexpr const char* kFaultCreate = "create";
    static constexpr uint32_t kAlreadyExists = 183;

    // Adds the adapter with its interface: 0, or 183 for a name or GUID
    // another adapter has, or the armed creation fault's code.
    static uint32_t create(Adapter& adapter);
    // Removes it with its interface.
    static void remove(int64_t id);
    static bool rename(int64_t id, const std::string& name);
    static std::optional<Adapter> find(int64_t id);
    static std::optional<Adapter> findByName(const std::string& pool, const std::string& name);
    static std::vector<Adapter> all();

    static std::optional<uint32_t> fault(const std::string& name);
    // Simulator controls.
    static void setFault(const std::string& name, uint32_t value);
    static void clearFaults();
};

} // namespace kyv::platform

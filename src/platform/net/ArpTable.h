#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::platform {

// The neighbour (ARP) cache of the simulated host: what GetIpNetTable
// answers. It is seeded by the simulator; nothing learns entries by itself,
// so an address without a row has no known MAC.
class ArpTable {
public:
    struct Row {
        uint32_t ifIndex = 0;
        std::string address; // dotted IPv4
        std::string mac; // "00-15-5D-01-02-03"
        uint32_t type = 4; // 3 dynamic, 4 static
    };

    static std::vector<Row> rows();
    // Adds the row or replaces the one for the same interface and address.
    static void set(const Row& row);
    // False when no row had that interface and address.
    static bool remove(uint32_t ifIndex, const std::string& address);
};

} // namespace kyv::platform

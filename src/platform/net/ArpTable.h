#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kyv::platform {

// The neighbour (ARP) cache of the simulated host: what GetIpNetTable
// answers. It is seeded by the simulator; nothing learns entries by itself,
// so an address without a row has no known MAC. Apart from the cache, the
// neighbours that answer an ARP request (SendARP) on the simulated links.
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

    // The MAC that answers an ARP request for the address ("00-15-5D-.."),
    // or empty when no neighbour answers.
    static std::string neighbour(const std::string& address);
    // An empty mac removes the neighbour; false when there was none to remove.
    static bool setNeighbour(const std::string& address, const std::string& mac);
    static std::vector<std::pair<std::string, std::string>> neighbours();
};

} // namespace kyv::platform

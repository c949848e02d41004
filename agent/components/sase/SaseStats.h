#pragma once

#include <cstdint>
#include <string>

namespace kyv::agent::sase {

// The tunnel's statistics as the core reads them.
struct saseStats {
    std::uint64_t lastHandshake = 0; // Unix seconds; 0 before the first handshake
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::string ip; // the gateway's IPv4 address
    std::uint16_t port = 0; // the gateway's UDP port
};

} // namespace kyv::agent::sase

#pragma once

#include <cstdint>
#include <string>

namespace kyv::platform {

// Local TCP ports as the machine's TCP table shows them and as a client
// reaches them.
class LocalPorts {
public:
    // True when a socket of this machine listens on exactly this port (any
    // local address, IPv4 or IPv6).
    static bool isListening(int port);

    // Connects to address:port (IPv4 text), waiting at most timeoutMs for a
    // connection in progress. 0 on success, else the Winsock error code
    // (10049 bad address, 10060 timed out, 10061 refused, ...).
    static int connectProbe(const std::string& address, int port, int timeoutMs);
};

} // namespace kyv::platform

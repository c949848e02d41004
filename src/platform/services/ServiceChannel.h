#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kyv::platform {

// The loopback channel between the service manager and a running service's
// dispatcher: one line of request, one line of answer per connection. On the
// root's own loopback address, so a manager of one root never reaches a
// service of another that took the port of one that ended.
class ServiceChannel {
public:
    // A listening socket on the root's loopback address with a port of the
    // system's choice; -1 on failure.
    static int listen(uint16_t& port);

    // One line (without its line end) read within the time, at most maxBytes.
    static std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout, size_t maxBytes);

    // Sends one line to the port and waits for the answer line.
    static std::optional<std::string> request(uint16_t port, const std::string& line, std::chrono::milliseconds timeout);

    static bool sendLine(int fd, const std::string& line);
};

} // namespace kyv::platform

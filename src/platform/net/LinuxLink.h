#pragma once

#include "platform/net/NetState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// A Linux interface of the calling thread's network namespace, reached over
// rtnetlink. The simulated IP Helper uses it for interfaces that are backed
// by a real one (a tunnel's), so that real packets follow the simulated
// route table. Results are errno values (0 on success).
class LinuxLink {
public:
    struct State {
        uint32_t operStatus = 2; // as IF_OPER_STATUS
        uint32_t mtu = 0;
        std::string mac;
        std::vector<NetAddress> addresses;
    };

    // Empty when no interface of that name exists here.
    static std::optional<State> read(const std::string& name);

    static int addRoute(const std::string& name, const NetRoute& route);
    static int deleteRoute(const std::string& name, const NetRoute& route);
    static int setMtu(const std::string& name, uint32_t mtu);
    // Administrative up or down (`ip link set NAME up|down`).
    static int setUp(const std::string& name, bool up);
    static int addAddress(const std::string& name, const NetAddress& address);
    static int deleteAddress(const std::string& name, const NetAddress& address);
};

} // namespace kyv::platform

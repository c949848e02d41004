#pragma once

#include <string>

// Interim: the route record of corelib/VTNetworking, until the network
// platform library lands; then this file goes and its users include that.
struct RouteEntry {
    std::string ip;
    std::string mask;
    std::string gateway;
};

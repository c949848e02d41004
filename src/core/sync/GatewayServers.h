#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct json_object;

// The server's record of the gateway to connect to, which the OpenVPN and
// WireGuard jobs write and the connection check reads; every field is used
// under the mutex.
struct GatewayServers {
    std::mutex& mutex;
    std::string& closest;
    int32_t& closestPort;
    std::vector<std::string>& testServers;
};

// Records the lists "connect" and "test" of an OpenVPN reply's "connection"
// object: the first gateway becomes the closest one, on the OpenVPN port,
// and is kept in "lastClosestServer". An empty "connect" list leaves the
// closest gateway as it was.
void recordOvpnServers(const GatewayServers& servers, json_object* connection);

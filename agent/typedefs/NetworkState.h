#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kyv::agent::typedefs {

// The connectivity monitor's snapshot, copied by value between components.
// A time point never set is the zero time (the clock's epoch); the all-zero
// record means "starting, nothing measured yet".
struct NetworkState {
    using Time = std::chrono::system_clock::time_point;

    std::int64_t State = 0; // 0 starting, 1 network down, 2 network up
    bool ExternalConnectivity = false;
    bool InternalConnectivity = false;
    Time LastStateChange{};
    Time LastDNSSuccess{};
    Time LastDNSAttempt{};
    Time LastPingSuccess{};
    Time LastPingAttempt{};
    Time LastMSConnectSuccess{};
    Time LastMSConnectAttempt{};
    std::string LastSuccessfulDNSDomain;
    std::chrono::nanoseconds LastPingRTT{0};
    double LastPingPacketLoss = 0;
    std::string LastConnectedVorsel;

    bool operator==(const NetworkState&) const = default;
};

} // namespace kyv::agent::typedefs

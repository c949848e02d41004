#pragma once

#include "platform/host/HostState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// A configuration change the simulated service manager holds back: the n-th
// ChangeServiceConfig from the time the hold is set waits, not yet applied,
// until the hold is lifted. A test can so end the caller at that very step
// (kyvsim svc hold N; svc held; svc hold 0).
class ServiceConfigHold {
public:
    struct Held {
        uint32_t processId = 0;
        std::string service;
        std::string binaryPathName; // empty when the change leaves the path
    };

    static const HostState::Tables kTables;

    // Holds the n-th change from now; 0 lifts the hold (and a held change
    // goes on).
    static void set(uint32_t nth);
    // The change held now, if any.
    static std::optional<Held> held();
    // Called by every configuration change before it is applied: returns at
    // once, or once the hold on this change is lifted.
    static void pass(std::string_view service, const std::string* binaryPathName);
};

} // namespace kyv::platform

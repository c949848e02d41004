#pragma once

#include "platform/host/HostState.h"

#include <cstdint>
#include <string>

namespace kyv::platform {

// The registry's tables in the host state: keys, values and the simulated
// faults. Internal to the registry and its simulator controls.
class RegistryTables {
public:
    static const HostState::Tables kTables;

    // The change counter every write moves (RegistryChangeNotify reads it):
    // its value, and one change of what filter names (REG_NOTIFY_CHANGE_*
    // bits) at the physical key path, told to waiters once committed.
    static uint64_t changeCounter(HostState::Tx& tx);
    static void noteChange(HostState::Tx& tx, const std::string& path, uint32_t filter);
    static std::string changeMarker();
};

} // namespace kyv::platform

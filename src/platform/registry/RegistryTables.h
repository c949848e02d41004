#pragma once

#include "platform/host/HostState.h"

namespace kyv::platform {

// The registry's tables in the host state: keys, values and the simulated
// faults. Internal to the registry and its simulator controls.
class RegistryTables {
public:
    static const HostState::Tables kTables;
};

} // namespace kyv::platform

#pragma once

#include "platform/registry/Registry.h"

#include <cstdint>
#include <string_view>

namespace kyv::platform {

// Simulated registry faults, shared by every process of the root: the
// operation on the physical key fails with code until the faults are
// cleared. item narrows it to a value name (QueryValue, ReadValue) or a
// decimal index (EnumKey); empty means any.
class RegistryFaults {
public:
    static void set(std::string_view key, Registry::View view, Registry::Operation operation, std::string_view item,
                    uint32_t code);
    static void clear();
};

} // namespace kyv::platform

#pragma once

#include "platform/filtering/FilterStore.h"

#include <cstdint>

namespace kyv::platform {

// Simulated faults of the filtering engine, shared by every process of the
// root: the operation fails with code until the faults are cleared. A layer
// narrows an add or an enumeration to that layer; null means any.
class FilterEngineFaults {
public:
    static void set(FilterOperation operation, const Guid* layer, uint32_t code);
    static void clear();
};

} // namespace kyv::platform

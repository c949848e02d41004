#pragma once

#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sys {

// String values of the registry under HKEY_LOCAL_MACHINE.
class RegistrySettings {
public:
    // A REG_SZ or REG_EXPAND_SZ value (unexpanded) of the key path.
    static Result<std::string> GetSetting(const std::string& keyPath, const std::string& valueName);
    // Writes a REG_SZ value to the product key, which must exist.
    static Error SetSharedSetting(const std::string& valueName, const std::string& value);
};

} // namespace kyv::agent::sys

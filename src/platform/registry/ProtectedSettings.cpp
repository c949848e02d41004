/*
 * Reads and writes string values under one fixed key in the 64-bit registry view.
 */
#include "platform/registry/ProtectedSettings.h"

#include "platform/registry/Registry.h"

namespace kyv::platform {

std::optional<std::string> ProtectedSettings::get(std::string_view name)
{
    Registry::Value value;
    if (Registry::getValue(kKey, name, Registry::View::Native64, value) != Win32Error::kSuccess)
        return std::nullopt;
    // The stored bytes go out as they are, whatever the value's type and including a trailing NUL.
    return value.data;
}

bool ProtectedSettings::set(std::string_view name, std::string_view value)
{
    // Creating a key that already exists succeeds.
    if (Registry::createKey(kKey, Registry::View::Native64) != Win32Error::kSuccess)
        return false;
    return Registry::setValue(kKey, name, Registry::View::Native64, {Registry::REG_SZ_TYPE, std::string(value)}) == Win32Error::kSuccess;
}

} // namespace kyv::platform

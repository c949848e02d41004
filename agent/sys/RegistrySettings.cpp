/*
 * Reads string values from a key under HKEY_LOCAL_MACHINE and writes string values to the product
 * key. Both directions use the 64-bit registry view, so they see the same keys whatever the
 * bitness of the program. Each call opens its own key and closes it before judging the last result
 * code, so no handle outlives a call or is shared between two.
 */
#include "agent/sys/RegistrySettings.h"

#include <vector>

#include "agent/globalconsts/GlobalConsts.h"
#include "agent/sys/Win32Error.h"
#include "platform/registry/Registry.h"

namespace kyv::agent::sys {

using platform::Registry;
using platform::Win32Error;

Result<std::string> RegistrySettings::GetSetting(const std::string& keyPath, const std::string& valueName)
{
    Registry::Key key;
    std::uint32_t rc = Registry::openKey(Registry::Root::LocalMachine, keyPath, Registry::View::Native64, Registry::Access::Read, key);
    if (rc != 0) return {{}, Error::wrapText("getSetting: could not load settings/registry", win32Error(rc))};
    const std::uint32_t mask = Registry::typeBit(Registry::REG_SZ_TYPE) | Registry::typeBit(Registry::REG_EXPAND_SZ_TYPE);
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // Passing no buffer asks for the size alone; the second call then fills a buffer of that size.
    // The type mask applies to both calls, so a numeric value is already refused here.
    rc = Registry::getValueData(key, valueName, mask, &type, nullptr, &size);
    std::vector<char> data;
    if (rc == 0) {
        data.resize(size);
        rc = Registry::getValueData(key, valueName, mask, &type, data.data(), &size);
    }
    key.close();
    // The key itself was opened, so this code means that the value is missing from it.
    if (rc == Win32Error::kFileNotFound) return {{}, Error::make("getSetting: key " + valueName + " does not exist")};
    if (rc == Win32Error::kUnsupportedType) return {{}, Error::make("getSetting: key " + valueName + " is not string")};
    if (rc != 0) return {{}, Error::make("getSetting: fail to get key " + valueName + " " + win32Text(rc))};
    // The size may count terminating NULs, which must not end up in the string: the four bytes of
    // "abc" and its NUL become three characters.
    std::string text(data.data(), size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return {text, {}};
}

Error RegistrySettings::SetSharedSetting(const std::string& valueName, const std::string& value)
{
    Registry::Key key;
    std::uint32_t rc = Registry::openKey(Registry::Root::LocalMachine, globalconsts::kProductKeyPath, Registry::View::Native64,
                                         Registry::Access::Write, key);
    if (rc != 0) return Error::wrapText("setSetting: could not load settings/registry", win32Error(rc));
    rc = Registry::setValue(key, valueName, Registry::Value::text(value));
    key.close();
    if (rc != 0) return Error::wrapText("setSetting: could not set settings/registry", win32Error(rc));
    return {};
}

} // namespace kyv::agent::sys

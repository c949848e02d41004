/*
 * Reads and writes text settings under one of three fixed registry keys, chosen by the scope the
 * object was built with. Each operation combines key() with the view from viewOf and passes both
 * to Registry, so reads and writes of a scope meet at the same place. Registry result codes are
 * reduced to a bool or an empty optional.
 */
#include "platform/registry/AppSettings.h"

#include "platform/registry/Registry.h"

namespace kyv::platform {

namespace {

// With the 32-bit view the machine key resolves to HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect.
Registry::View viewOf(AppSettings::Scope scope)
{
    // Only the machine key lives in the 32-bit view; the user keys are shared.
    return scope == AppSettings::Scope::Machine ? Registry::View::Wow32 : Registry::View::Native64;
}

} // namespace

std::string AppSettings::key() const
{
    switch (m_scope) {
    case Scope::Machine:
        return kMachineKey;
    case Scope::User:
        return kUserKey;
    case Scope::LegacyUser:
        return kLegacyUserKey;
    }
    return kMachineKey;
}

bool AppSettings::contains(std::string_view name) const
{
    Registry::Value value;
    return Registry::getValue(key(), name, viewOf(m_scope), value) == Win32Error::kSuccess;
}

std::optional<std::string> AppSettings::value(std::string_view name) const
{
    Registry::Value value;
    if (Registry::getValue(key(), name, viewOf(m_scope), value) != Win32Error::kSuccess)
        return std::nullopt;
    switch (value.type) {
    case Registry::REG_SZ_TYPE:
    case Registry::REG_EXPAND_SZ_TYPE: {
        std::string text = value.data;
        // Stored text may carry its terminating NUL; the cut at the first one turns the five bytes
        // of "true" plus NUL into "true", so comparisons by callers work.
        if (const size_t nul = text.find('\0'); nul != std::string::npos)
            text.resize(nul);
        return text;
    }
    case Registry::REG_DWORD_TYPE: {
        if (value.data.size() < 4)
            return std::nullopt;
        uint32_t number = 0;
        // The bytes are little-endian, so the loop starts at the highest: 2C 01 00 00 becomes 300.
        // The unsigned cast stops bytes from 0x80 up from being sign-extended into the result.
        for (int i = 3; i >= 0; --i)
            number = (number << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
        return std::to_string(number);
    }
    default:
        return std::nullopt;
    }
}

bool AppSettings::setValue(std::string_view name, std::string_view text) const
{
    const Registry::View view = viewOf(m_scope);
    // Registry::setValue answers file-not-found for a missing key instead of creating it, so the
    // key has to exist first.
    if (!Registry::keyExists(key(), view) && Registry::createKey(key(), view) != Win32Error::kSuccess)
        return false;
    return Registry::setValue(key(), name, view, Registry::Value::text(text)) == Win32Error::kSuccess;
}

bool AppSettings::remove(std::string_view name) const
{
    const uint32_t result = Registry::deleteValue(key(), name, viewOf(m_scope));
    // A value or key that is already missing counts as removed, which makes repeated calls
    // succeed.
    return result == Win32Error::kSuccess || result == Win32Error::kFileNotFound;
}

} // namespace kyv::platform

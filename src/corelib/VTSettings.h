#pragma once

#include "platform/registry/Registry.h"

#include <string>
#include <vector>

// The registry access of the core family: the product's settings (string
// values of the product key, shared with the agent, the desktop program and
// the console) and a few other places of the machine's registry. Nothing is
// cached, so another process's write is seen by the next read. Failures give
// an empty or default result; nothing here throws on a registry failure.
namespace VTSettings {

using RootKey = kyv::platform::Registry::Root;
using RegistryKey = kyv::platform::Registry::Key;

// Product settings. An absent and an empty value both read as "".
std::string getSetting(const std::string& name);
std::string getSetting32(const std::string& name);
// Stored as REG_SZ without a terminating NUL. The values of secret settings
// (names holding "token", "secret", "key" or "password", any case) are
// masked in the log line.
void saveSetting(const std::string& name, const std::string& text);
void deleteSetting(const std::string& name);

// The one test by which every component chooses the agent's local bridge
// (true) or the direct path to the back end.
bool isKyvAgentV2Enabled();
bool isForceLegacyWireguard();

// General helpers (HKLM unless a root is passed).
std::string getRegistryString(RootKey root, const std::string& subkey, const std::string& name);
// The data as text up to the first NUL, or one of the texts
// "Unable to open 64 bit key", "Unable to get data size, error is N size is M",
// "Unable to get data".
std::string getRegistryValue64(RootKey root, const std::string& subkey, const std::string& name);
std::vector<std::string> getDnsForwarders(RootKey root, const std::string& keyPath, const std::string& name);
bool registryValueExists(RootKey root, const std::string& subkey, const std::string& name);
std::vector<std::string> enumerateSubkeys(const RegistryKey& key);
std::vector<std::string> getSubkeys(const std::string& subkey);
// keyPath ends in a backslash; a subkey with subkeys of its own stays.
void deleteRegistryKey(const std::string& keyPath, const std::string& subkeyName);
// The sign-in name Windows caches for a logged-on account; "" when none.
std::string getIdentityName(const std::string& domain, const std::string& user);

} // namespace VTSettings

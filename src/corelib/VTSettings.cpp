/*
 * Reads and writes Windows registry values, with two ways of reporting a failed read. Settings
 * live in one product key reached through the 32-bit view, where readString returns an empty
 * string for whatever it cannot read. getRegistryValue64 uses the 64-bit view and returns an error
 * message in place of the value; holds and foundValue filter such messages out with isErrorText.
 * getIdentityName combines these helpers with getSubkeys to search two cache trees. No value is
 * cached, so a change in the registry shows at the next call.
 */
#include "corelib/VTSettings.h"

#include "common/KYVLogger.h"

#include <algorithm>
#include <array>
#include <cctype>

using kyv::platform::Registry;
using kyv::platform::Win32Error;
using VTSettings::RootKey;

namespace {

// Reads, saveSetting and deleteSetting reach the one product key through
// these paths (all in the 32-bit view); their log lines name the path used.
const std::string kReadPath = "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
const std::string kSavePath = "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
// Lacks WOW6432Node because the 32-bit view redirects SOFTWARE there by itself.
const std::string kDeletePath = "SOFTWARE\\KYV\\KYV Connect";

const std::string kLogonCache = "SOFTWARE\\Microsoft\\IdentityStore\\LogonCache\\";
const std::string kIdentityCache = "SOFTWARE\\Microsoft\\IdentityStore\\Cache\\";

// A flag is on only as the exact text "1"; a missing value reads as empty and so counts as off.
const std::string& on()
{
    static const std::string one = "1";
    return one;
}

// Looks for the marks anywhere in the name and in any case: "AuthToken" becomes "authtoken" and
// contains "token". A name such as "KeyLayout" is masked too. saveSetting uses this to keep the
// value out of its log.
bool isSecretName(const std::string& name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::array<const char*, 4> marks = {"token", "secret", "key", "password"};
    return std::any_of(marks.begin(), marks.end(), [&](const char* mark) { return lower.find(mark) != std::string::npos; });
}

// Size query, then a read into a buffer of that size; the reported size
// counts the NUL the registry guarantees for strings, which is dropped.
std::string readString(RootKey root, const std::string& subkey, const std::string& name)
{
    Registry::Key key;
    if (Registry::openKey(root, subkey, Registry::View::Wow32, Registry::Access::Read, key) != Win32Error::kSuccess)
        return {};
    const uint32_t types = Registry::typeBit(Registry::REG_SZ_TYPE) | Registry::typeBit(Registry::REG_EXPAND_SZ_TYPE);
    uint32_t size = 0;
    // A missing value, another type and a size of 0 all give an empty result. Excluding 0 also
    // keeps size - 1 below from wrapping around.
    if (Registry::getValueData(key, name, types, nullptr, nullptr, &size) != Win32Error::kSuccess || size == 0)
        return {};
    std::string text(size, '\0');
    if (Registry::getValueData(key, name, types, nullptr, text.data(), &size) != Win32Error::kSuccess)
        return {};
    // For "abc" the reported size is 4, so the text becomes 3 long.
    text.resize(size - 1);
    return text;
}

// These texts must stay the same as those getRegistryValue64 returns, or a failure would pass as a
// real value. The third is compared by its beginning, since numbers follow it.
bool isErrorText(const std::string& text)
{
    return text == "Unable to open 64 bit key" || text == "Unable to get data"
        || text.rfind("Unable to get data size, error is ", 0) == 0;
}

std::string foundValue(const std::string& subkey, const std::string& name)
{
    std::string text = VTSettings::getRegistryValue64(RootKey::LocalMachine, subkey, name);
    return isErrorText(text) ? std::string() : text;
}

std::string valueOrEmpty(const std::string& subkey, const std::string& name)
{
    return VTSettings::registryValueExists(RootKey::LocalMachine, subkey, name) ? foundValue(subkey, name) : std::string();
}

// An existing, readable value with exactly this text.
bool holds(const std::string& subkey, const std::string& name, const std::string& expected)
{
    if (!VTSettings::registryValueExists(RootKey::LocalMachine, subkey, name))
        return false;
    std::string text = VTSettings::getRegistryValue64(RootKey::LocalMachine, subkey, name);
    // The comparison is exact, case included, so "CORP" does not match "corp".
    return !isErrorText(text) && text == expected;
}

} // namespace

namespace VTSettings {

std::string getSetting(const std::string& name)
{
    return readString(RootKey::LocalMachine, kReadPath, name);
}

// Gives the same result as getSetting: both read the same path in the same view.
std::string getSetting32(const std::string& name)
{
    return readString(RootKey::LocalMachine, kReadPath, name);
}

// Failures are only logged, so a caller that depends on the value has to read it back.
void saveSetting(const std::string& name, const std::string& text)
{
    Registry::Key key;
    uint32_t result = Registry::openKey(RootKey::LocalMachine, kSavePath, Registry::View::Wow32, Registry::Access::All, key);
    if (result != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Error creating registry key for " + name + " from keyPath " + kSavePath
                               + " result error: " + std::to_string(result));
        return;
    }
    result = Registry::setValue(key, name, Registry::Value::text(text));
    if (result != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Error saving registry value " + name + " to keyPath " + kSavePath + " result error: "
                               + std::to_string(result));
        return;
    }
    const std::string shown = isSecretName(name) ? std::string("********") : text;
    KYV_LOG(LOG_DEBUG, "Sucessfully saved " + shown + " to " + name + " with keyPath " + kSavePath);
}

void deleteSetting(const std::string& name)
{
    Registry::Key key;
    if (Registry::openKey(RootKey::LocalMachine, kDeletePath, Registry::View::Wow32, Registry::Access::All, key) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Error opening registry key for KYV Connect from path: " + kDeletePath);
        return;
    }
    // A value that was never there and one that could not be deleted are logged alike, and the
    // caller learns of neither.
    if (Registry::deleteValue(key, name) == Win32Error::kSuccess)
        KYV_LOG(LOG_TRACE, "Successfully deleted key " + name);
    else
        KYV_LOG(LOG_TRACE, "Unable to delete registry key " + name);
}

bool isKyvAgentV2Enabled()
{
    // Either force flag wins over the heartbeat, so both are checked first. With neither stored
    // and heartbeatSucceeded at "1" the result is true; with nothing stored it is false.
    if (getSetting("localForceLegacyAgent") == on())
        return false;
    if (getSetting("remoteForceLegacyAgent") == on())
        return false;
    return getSetting("heartbeatSucceeded") == on();
}

bool isForceLegacyWireguard()
{
    return getSetting("localForceLegacyWireguard") == on() || getSetting("remoteForceLegacyWireguard") == on();
}

// Stays in the 32-bit view, so the same path can give another value here than in
// getRegistryValue64.
std::string getRegistryString(RootKey root, const std::string& subkey, const std::string& name)
{
    return readString(root, subkey, name);
}

// A failure comes back in the same string as a value would, so callers have to tell them apart, as
// foundValue does. The value's type is not asked for.
std::string getRegistryValue64(RootKey root, const std::string& subkey, const std::string& name)
{
    Registry::Key key;
    if (Registry::openKey(root, subkey, Registry::View::Native64, Registry::Access::Read, key) != Win32Error::kSuccess)
        return "Unable to open 64 bit key";
    uint32_t size = 0;
    uint32_t result = Registry::queryValue(key, name, nullptr, nullptr, &size);
    // The query has no buffer and is made only for the size, so "more data" still means that the
    // value is there.
    if (result != Win32Error::kSuccess && result != Win32Error::kMoreData)
        return "Unable to get data size, error is " + std::to_string(result) + " size is " + std::to_string(size);
    // The two extra zero bytes end the text even if it was stored without its NUL: three bytes
    // "abc" get a buffer of 5, and c_str() stops after "c". Whatever follows a first NUL is
    // dropped.
    std::string data(size + 2, '\0');
    uint32_t capacity = size + 2;
    if (Registry::queryValue(key, name, nullptr, data.data(), &capacity) != Win32Error::kSuccess)
        return "Unable to get data";
    return std::string(data.c_str());
}

std::vector<std::string> getDnsForwarders(RootKey root, const std::string& keyPath, const std::string& name)
{
    Registry::Key key;
    if (Registry::openKey(root, keyPath, Registry::View::Native64, Registry::Access::Read, key) != Win32Error::kSuccess) {
        KYV_LOG(LOG_WARN, "Unable to open key for " + keyPath + " to get DNS Forwarders");
        return {};
    }
    uint32_t type = Registry::REG_NONE_TYPE;
    uint32_t size = 0;
    if (Registry::queryValue(key, name, &type, nullptr, &size) != Win32Error::kSuccess) {
        KYV_LOG(LOG_WARN, "Unable to find key for " + keyPath + " to get DNS Forwarders");
        return {};
    }
    if (type != Registry::REG_MULTI_SZ_TYPE || size == 0)
        return {};
    std::string data(size, '\0');
    if (Registry::queryValue(key, name, &type, data.data(), &size) != Win32Error::kSuccess) {
        KYV_LOG(LOG_WARN, "Unable to query values for " + keyPath + " to get DNS Forwarders");
        return {};
    }
    // Stops at the first empty string or at the end of what was read, so
    // data without its closing NULs yields only the strings present.
    std::vector<std::string> strings;
    size_t position = 0;
    // For "a", NUL, "b", NUL, NUL the size is 5: the ends found are 1 and 3, then at position 4
    // the end equals the position and the loop stops. If the last string has no NUL, find gives
    // npos and min brings it down to size.
    while (position < size) {
        size_t end = std::min<size_t>(data.find('\0', position), size);
        if (end == position)
            break;
        strings.push_back(data.substr(position, end - position));
        position = end + 1;
    }
    return strings;
}

bool registryValueExists(RootKey root, const std::string& subkey, const std::string& name)
{
    Registry::Key key;
    if (Registry::openKey(root, subkey, Registry::View::Native64, Registry::Access::Read, key) != Win32Error::kSuccess)
        return false;
    uint32_t size = 0;
    uint32_t result = Registry::queryValue(key, name, nullptr, nullptr, &size);
    return result == Win32Error::kSuccess || result == Win32Error::kMoreData;
}

std::vector<std::string> enumerateSubkeys(const RegistryKey& key)
{
    std::vector<std::string> names;
    uint32_t count = 0;
    uint32_t longest = 0;
    uint32_t result = Registry::queryInfo(key, count, longest);
    if (result != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "RegQueryInfoKey failed while preparing for subkey enumeration, error:" + std::to_string(result));
        return names;
    }
    std::string buffer(longest + 1, '\0');
    for (uint32_t index = 0; index < count; ++index) {
        // Holds the capacity before the call and the name's length after it, so it is set again
        // for each index; otherwise a short name would shrink the room for the next. The extra 1
        // is for the NUL.
        uint32_t length = longest + 1;
        result = Registry::enumKey(key, index, buffer.data(), length);
        if (result != Win32Error::kSuccess) {
            KYV_LOG(LOG_ERROR, "Cannot enumerate subkeys: RegEnumKeyEx failed: error:" + std::to_string(result));
            // A failing index is skipped, so the list may be shorter than count.
            continue;
        }
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

std::vector<std::string> getSubkeys(const std::string& subkey)
{
    Registry::Key key;
    if (Registry::openKey(RootKey::LocalMachine, subkey, Registry::View::Native64, Registry::Access::Read, key) != Win32Error::kSuccess)
        return {};
    return enumerateSubkeys(key);
}

// Both failures are only logged, so the caller cannot tell whether the subkey is gone.
void deleteRegistryKey(const std::string& keyPath, const std::string& subkeyName)
{
    Registry::Key key;
    uint32_t result =
        Registry::openKey(RootKey::LocalMachine, keyPath, Registry::View::Native64, Registry::Access::Read, key);
    if (result != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Error opening registry key to delete: " + keyPath + " result: " + std::to_string(result));
        return;
    }
    result = Registry::deleteSubkey(key, subkeyName);
    if (result != Win32Error::kSuccess)
        KYV_LOG(LOG_ERROR, "Error deleting registry tree: " + keyPath + subkeyName + " result: " + std::to_string(result));
}

// Searches two places and returns the first non-empty name. In the logon cache, domain and user
// are part of the key path, so one lookup per session is enough; in the identity cache they are
// stored as values, so the entries have to be compared one by one.
std::string getIdentityName(const std::string& domain, const std::string& user)
{
    for (const auto& session : getSubkeys(kLogonCache)) {
        std::string text = valueOrEmpty(kLogonCache + session + "\\SubPkgs\\" + domain + "\\SAM_Name\\" + user, "IdentityName");
        if (!text.empty())
            return text;
    }
    for (const auto& account : getSubkeys(kIdentityCache)) {
        const std::string cache = kIdentityCache + account + "\\IdentityCache\\";
        for (const auto& entry : getSubkeys(cache)) {
            const std::string path = cache + entry;
            if (!holds(path, "ProviderName", domain) || !holds(path, "SAMName", user))
                continue;
            std::string text = foundValue(path, "UserName");
            // A matching entry without a readable UserName does not end the search.
            if (!text.empty())
                return text;
        }
    }
    return {};
}

} // namespace VTSettings

/*
 * Turns text values of the product registry key into typed settings and writes a few settings
 * back. Getters fetch the text, then parse or compare it; setters go through SetSharedSetting.
 * Except for UDID, a public getter swallows a failed read and returns a fixed answer, so its
 * caller cannot tell a missing value from a default. No state is kept here, so two reads in a row
 * may differ.
 */
#include "agent/settings/Settings.h"

#include <charconv>

#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/sys/RegistrySettings.h"

namespace kyv::agent::settings {

using logger::Attr;
using sys::RegistrySettings;

namespace {
// A decimal integer with an optional sign and nothing else around it.
bool parseInt(const std::string& text, std::int64_t& out)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a leading '-' but not a '+', so the plus is stepped over here.
    if (begin != end && *begin == '+') {
        ++begin;
        // One sign only: "+-5" is not a number.
        if (begin != end && *begin == '-') return false;
    }
    // "12x" is refused by the res.ptr test, yet out has already become 12, so callers may use out
    // only when the result is true. A number too large for 64 bits fails through res.ec.
    auto res = std::from_chars(begin, end, out);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

// The comparison is exact: "true", " 1" and "01" all give false, and so does a failed read.
bool isOne(const Result<std::string>& value)
{
    return !value.err && value.value == "1";
}
} // namespace

Result<std::string> Settings::getSentrelSetting(const std::string& name)
{
    return RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name);
}

Result<std::string> Settings::getQuellixSetting(const std::string& name)
{
    return RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name);
}

Result<std::string> Settings::UDID()
{
    auto value = getSentrelSetting("UDID");
    // A failed read is both logged and returned; an empty value that was read without error passes
    // through as it is.
    if (value.err) {
        logger::warn("failed to get udid", {Attr("error", value.err)});
        return {{}, Error::wrapText("UDID failed", value.err)};
    }
    return value;
}

std::int64_t Settings::SharedPort()
{
    constexpr std::int64_t kDefault = 2000;
    auto value = getQuellixSetting("sharedPort");
    if (value.err) {
        logger::warn("failed to get shared port");
        return kDefault;
    }
    std::int64_t port = 0;
    if (!parseInt(value.value, port)) {
        logger::warn("SharedPort: failed to convert shared port",
                     {Attr("sharedPort", value.value), Attr("err", Error::make("strconv.Atoi: parsing \"" + value.value + "\": invalid syntax"))});
        return kDefault;
    }
    // "2000" and "-5" both parse and are then refused here, so the smallest stored value that
    // takes effect is 2001. A stored 2000 still gives 2000, but with a warning in the log.
    if (port <= kDefault) {
        logger::warn("SharedPort: illegal port", {Attr("sharedPort", value.value)});
        return kDefault;
    }
    return port;
}

// The log and error texts say SetAgentQuellixPort, not this method's name, so a log search has to
// use that. No range is tested on writing; SharedPort applies its own when it reads.
Error Settings::SetSharedPort(std::int64_t port)
{
    Error err = RegistrySettings::SetSharedSetting("sharedPort", std::to_string(port));
    if (err) {
        logger::error("SetAgentQuellixPort: failed to set port agentv2 listens on: ", {Attr("err", err)});
        return Error::make("SetAgentQuellixPort: failed to set port agentv2 listens on: " + err.text() + " err");
    }
    return {};
}

Error Settings::SetSharedSecret(const std::string& secret)
{
    Error err = RegistrySettings::SetSharedSetting("sharedSecret", secret);
    if (err) {
        logger::error("SetSharedSecret: failed to set shared secret: ", {Attr("err", err)});
        // The returned text may end up in a caller's log, so it carries the registry error and not
        // the secret.
        return Error::make("SetSharedSecret: failed to set shared secret: " + err.text() + " err");
    }
    return {};
}

bool Settings::VeltoInternal()
{
    auto value = getSentrelSetting("veltoInternal");
    // The warning does not change the answer, because isOne already gives false for a failed read.
    if (value.err) logger::warn("failed to get veltoInternal setting", {Attr("error", value.err)});
    return isOne(value);
}

bool Settings::DecryptLogs()
{
    auto value = getSentrelSetting(globalconsts::kDecryptLogsValue);
    if (value.err) logger::warn("failed to get decrypt logs settings");
    return isOne(value);
}

// A failed read is silent here, unlike in VeltoInternal, DecryptLogs and OverwriteRoute.
bool Settings::MultiInterface()
{
    return isOne(getSentrelSetting("multiInterface"));
}

bool Settings::OverwriteRoute()
{
    auto value = getSentrelSetting("overwriteRoute");
    if (value.err) logger::warn("failed to get overwriteRoute setting", {Attr("error", value.err)});
    return isOne(value);
}

bool Settings::ShouldCauseAgentPanic()
{
    auto value = getSentrelSetting("purposefulPanic");
    // An empty value is handled like a missing one; the logged error is then unset.
    if (value.err || value.value.empty()) {
        logger::warn("ShouldCauseAgentPanic: failed to get cause agent panic setting", {Attr("error", value.err)});
        return false;
    }
    logger::info("ShouldCauseAgentPanic: ", {Attr("shouldCauseAgentPanic", value.value)});
    return value.value == "1";
}

// On by default: a failed read, an empty value and "false" all leave probing on.
bool Settings::ActiveProbing()
{
    auto value = getSentrelSetting("activeProbing");
    return value.err || value.value != "0";
}

std::string Settings::LastClosestServer()
{
    auto value = getSentrelSetting("lastClosestServer");
    if (value.err) {
        logger::warn("failed to get lastClosestServer", {Attr("error", value.err)});
        return {};
    }
    return value.value;
}

std::int64_t Settings::lastPanicUpload()
{
    auto value = getSentrelSetting("lastPanicUpload");
    std::int64_t seconds = 0;
    // Returns a literal 0 because seconds may already hold the leading digits of text that was
    // refused.
    if (value.err || !parseInt(value.value, seconds)) return 0;
    return seconds;
}

Error Settings::setLastPanicUpload(std::int64_t seconds)
{
    Error err = RegistrySettings::SetSharedSetting("lastPanicUpload", std::to_string(seconds));
    if (err) return Error::make("setLastPanicUpload: failed to set " + err.text(), err);
    return {};
}

std::int64_t Settings::LastPanicUpload()
{
    return lastPanicUpload();
}

Error Settings::SetLastPanicUpload(std::int64_t seconds)
{
    return setLastPanicUpload(seconds);
}

namespace {
// The fallback covers an empty value as well as a failed read, so storing an empty text brings the
// built-in value back. Failed reads are not logged.
std::string settingOr(const std::string& name, const std::string& fallback)
{
    auto value = RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name);
    return value.err || value.value.empty() ? fallback : value.value;
}

// Splits at commas, trims spaces and tabs, and drops blank items: "a, ,b" is cut into "a", " " and
// "b" and gives {"a", "b"}. The fallback serves a failed read or an empty value alone, so ","
// gives an empty list and callers may get no names at all.
std::vector<std::string> listSettingOr(const std::string& name, const std::vector<std::string>& fallback)
{
    auto value = RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name);
    if (value.err || value.value.empty()) return fallback;
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.value.find(',', start);
        std::string item = value.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) names.push_back(item.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        // After a trailing comma start equals the text's size, which find and substr both accept;
        // the last piece is then empty and is dropped.
        start = comma + 1;
    }
    return names;
}
} // namespace

std::string Settings::RunbookLookupHost()
{
    return settingOr("runbookLookupHost", "www.google.com");
}

std::string Settings::RunbookProductLookupHost()
{
    return settingOr("runbookProductLookupHost", "www.kyv-connect.invalid");
}

// A stored list replaces the built-in names and is not added to them.
std::vector<std::string> Settings::NetworkProbeDomains()
{
    // A search engine's main host, the OS maker's connectivity-test host, a public-IP echo host.
    return listSettingOr("networkProbeDomains", {"www.google.com", "www.msftconnecttest.com", "checkip.amazonaws.com"});
}

std::vector<std::string> Settings::NetworkProbeInternalDomains()
{
    // The production names: these probes do not follow the internal-test switch.
    return listSettingOr("networkProbeInternalDomains", {KYV_DEFAULT_API_HOST, KYV_DEFAULT_FLEET_HOST});
}

// Read as one text, so a comma in the URL is kept and blanks around it are not trimmed.
std::string Settings::NetworkConnectTestUrl()
{
    return settingOr("networkConnectTestUrl", "http://www.msftconnecttest.com/connecttest.txt");
}

} // namespace kyv::agent::settings

/*
 * Sets the DNS servers or DNS suffix of one Windows adapter, which the caller names by its alias.
 * Both setters take the same path: they refuse empty input, resolve the alias to a LUID and then
 * to the interface GUID, convert the text to UTF-16 and hand Windows a settings block with one
 * field flagged. Nothing is kept between calls, so the alias is resolved afresh each time, and the
 * adapter must already exist. Failures are logged here and also returned, wrapped with the step
 * that failed.
 */
#include "agent/components/sase/DnsWindows.h"

#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/logger/Logger.h"
#include "common/Utf16.h"

#include <stdexcept>

namespace kyv::agent::sase {
namespace {

std::string joinedServers(const std::vector<std::string>& servers)
{
    std::string out;
    for (const auto& server : servers) out += (out.empty() ? "" : ",") + server;
    return out;
}

// UTF-8 to UTF-16; refused for a text with a NUL, which Windows would cut.
Result<std::u16string> utf16(const std::string& text)
{
    if (text.find('\0') != std::string::npos) return {{}, Error::make("invalid argument: the text holds a NUL character")};
    try {
        return {Utf16::fromUtf8(text), {}};
    } catch (const std::range_error& e) {
        // Turns the exception for malformed UTF-8 into an Error, so that callers have a single
        // failure path to check.
        return {{}, Error::make(std::string("invalid argument: ") + e.what())};
    }
}

} // namespace

Result<windowsapi::Guid> aliasToGUID(const std::string& alias)
{
    if (alias.empty()) {
        logger::debug("aliasToGUID: Adapter name cannot be empty");
        return {{}, Error::make("aliasToGUID: adapter name cannot be empty")};
    }
    auto wide = utf16(alias);
    // A failed conversion is carried on as a failed LUID lookup, so the one check below handles
    // both cases and Windows is not asked about a name that could not be converted.
    auto luid = wide.err ? Result<std::uint64_t>{0, wide.err} : windowsapi::ConvertAliasToLuid(wide.value);
    if (luid.err) {
        logger::error("aliasToGUID: Failed to convert adapter name to LUID", {{"adapter", alias}, {"error", luid.err}});
        return {{}, Error::wrap("aliasToGUID: failed to convert adapter name '" + alias + "' to LUID", luid.err)};
    }
    auto guid = windowsapi::ConvertInterfaceLuidToGuid(luid.value);
    if (guid.err) {
        logger::error("aliasToGUID: Failed to convert LUID to GUID", {{"adapter", alias}, {"error", guid.err}});
        return {{}, Error::wrap("aliasToGUID: failed to convert LUID to GUID for adapter '" + alias + "'", guid.err)};
    }
    return guid;
}

Error addDNSServer(const std::vector<std::string>& servers, const std::string& alias)
{
    // Joined before the empty check because the same string serves the log lines and, later, the
    // setting itself.
    const std::string joined = joinedServers(servers);
    logger::info("addDNSServer: Adding DNS servers", {{"servers", joined}, {"adapter", alias}});
    if (servers.empty()) {
        logger::warn("addDNSServer: No DNS servers provided, operation skipped");
        return Error::make("addDNSServer: no DNS servers provided");
    }
    auto guid = aliasToGUID(alias);
    if (guid.err) {
        logger::error("addDNSServer: Failed to get adapter GUID", {{"error", guid.err}});
        return Error::wrap("addDNSServer: failed to get adapter GUID", guid.err);
    }
    auto wide = utf16(joined);
    if (wide.err) {
        logger::error("addDNSServer: Failed to convert DNS servers to UTF16", {{"error", wide.err}});
        return Error::wrap("addDNSServer: failed to convert DNS servers to UTF16", wide.err);
    }
    windowsapi::DnsInterfaceSettings settings{};
    settings.Version = windowsapi::DNS_INTERFACE_SETTINGS_VERSION1;
    // Windows applies just the fields named in Flags, so the adapter's other DNS settings, such as
    // its suffix, stay as they are.
    settings.Flags = windowsapi::DNS_SETTING_NAMESERVER;
    // The block holds a bare pointer into wide, which therefore has to outlive the call below.
    settings.NameServer = wide.value.data();
    if (Error err = windowsapi::SetInterfaceDnsSettings(guid.value, settings)) {
        logger::error("addDNSServer: Failed to set DNS servers", {{"error", err}, {"adapter", alias}});
        return Error::wrap("addDNSServer: failed to set DNS servers for adapter '" + alias + "'", err);
    }
    logger::info("addDNSServer: Successfully added DNS servers", {{"servers", joined}, {"adapter", alias}});
    return {};
}

Error addDNSSuffix(const std::string& suffix, const std::string& alias)
{
    logger::info("addDNSSuffix: Adding DNS suffix", {{"suffix", suffix}, {"adapter", alias}});
    if (suffix.empty()) {
        logger::warn("addDNSSuffix: Empty DNS suffix provided, operation skipped");
        return Error::make("addDNSSuffix: empty DNS suffix provided");
    }
    auto guid = aliasToGUID(alias);
    if (guid.err) {
        logger::error("addDNSSuffix: Failed to get adapter GUID", {{"error", guid.err}});
        return Error::wrap("addDNSSuffix: failed to get adapter GUID", guid.err);
    }
    auto wide = utf16(suffix);
    if (wide.err) {
        logger::error("addDNSSuffix: Failed to convert DNS suffix to UTF16", {{"error", wide.err}});
        return Error::wrap("addDNSSuffix: failed to convert DNS suffix to UTF16", wide.err);
    }
    windowsapi::DnsInterfaceSettings settings{};
    settings.Version = windowsapi::DNS_INTERFACE_SETTINGS_VERSION1;
    // With the domain flag alone, name servers set earlier by addDNSServer are left untouched, so
    // the two setters can run in either order.
    settings.Flags = windowsapi::DNS_SETTING_DOMAIN;
    settings.Domain = wide.value.data();
    if (Error err = windowsapi::SetInterfaceDnsSettings(guid.value, settings)) {
        logger::error("addDNSSuffix: Failed to set DNS suffix", {{"error", err}, {"adapter", alias}});
        return Error::wrap("addDNSSuffix: failed to set DNS suffix for adapter '" + alias + "'", err);
    }
    logger::info("addDNSSuffix: Successfully added DNS suffix", {{"suffix", suffix}, {"adapter", alias}});
    return {};
}

} // namespace kyv::agent::sase

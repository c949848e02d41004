/*
 * Applies a parsed home document to the server's members, the saved settings and the live VPN
 * connection. apply() works through it in a fixed order: SSO and the inactive flag come first,
 * then the VPN modes, and the rest follows only if "assets" is an object. A missing or mistyped
 * field does not stop the work; depending on the field it keeps the old value or takes a default.
 * The connection hook can return null, so values are also kept in members or settings. The JSON
 * values are borrowed from the caller's document and are not released here.
 */
#include "core/sync/HomePolicy.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/vpn/VTVPNConn.h"
#include "core/server/KYVPhaseMachine.h"
#include "core/server/VTServer.h"
#include "core/sync/ReauthTimer.h"
#include "core/sync/UninstallKey.h"
#include "core/sync/VerificationState.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"

#include <json-c/json.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <strings.h>

namespace {

// An absent member, a JSON null and a value of another type all give null, so callers have one
// failure case to handle. The pointer belongs to the object and is valid only as long as the
// document.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!object || !json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// Leaves out untouched on failure, so a caller's initial value survives. The type has to match
// exactly: the text "1" and the boolean true are refused. json-c clamps numbers beyond 32 bits to
// the nearest limit.
bool intMember(json_object* object, const char* name, int32_t& out)
{
    json_object* value = member(object, name, json_type_int);
    if (!value)
        return false;
    out = json_object_get_int(value);
    return true;
}

// Keeps out on failure, as intMember() does. An empty string counts as present, so callers that
// need content test for that themselves.
bool textMember(json_object* object, const char* name, std::string& out)
{
    json_object* value = member(object, name, json_type_string);
    if (!value)
        return false;
    out = json_object_get_string(value);
    return true;
}

// The error_code overload makes an unreadable path count as absent instead of throwing out of the
// job's thread.
bool fileExists(const std::string& windowsPath)
{
    std::error_code ec;
    return !windowsPath.empty() && std::filesystem::is_regular_file(kyv::platform::WinPath::toHost(windowsPath), ec);
}

// A UTC wall-clock text as seconds since 1970; 0 when it does not parse.
int64_t utcSeconds(const std::string& text)
{
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    // The whole text has to match, so a trailing "Z" or fraction gives 0.
    if (!end || *end != '\0')
        return 0;
    // timegm() reads the parts as UTC; mktime() would shift the result by the machine's time zone.
    return static_cast<int64_t>(timegm(&parts));
}

} // namespace

HomePolicy::HomePolicy(Members members, ReauthTimer& timer, VerificationState& verification, VTCurl& client,
                       Hooks hooks)
    : m_members(members), m_timer(timer), m_verification(verification), m_client(client), m_hooks(std::move(hooks))
{
}

// Each early return leaves the steps before it in force: NoAssets has already handled SSO and the
// VPN modes, and Exiting has done everything except the DNS server role and the trigger's time.
HomePolicy::Outcome HomePolicy::apply(json_object* document)
{
    // Runs ahead of the checks below, so a change of SSO takes effect even for an inactive agent
    // or a document without assets.
    applySso(document);
    m_hooks.sendHomeData();

    // Only a boolean true marks the agent inactive; an absent flag or a number 1 leaves it active.
    if (json_object* inactive = member(document, "agentInactive", json_type_boolean);
        inactive && json_object_get_boolean(inactive)) {
        KYV_LOG(LOG_WARN, "agent is inactive in the portal, disabling uninstall protections and marking invalid agent UDID");
        // The regular write of this setting further down is not reached on this path, so it has to
        // happen here.
        m_hooks.storeSetting("uninstallKey", "");
        m_verification.verifyNotActive();
        m_hooks.trigger(Home).set(0);
        return Outcome::AgentInactive;
    }
    applyVpnModes(document);

    // The dividing line of the document: without this object nothing below is touched, and the
    // caller fetches again.
    json_object* assets = member(document, "assets", json_type_object);
    if (!assets)
        return Outcome::NoAssets;
    KYV_LOG(LOG_INFO, "Setting assets from home response");
    parseAssets(assets);

    // The setting receives the hash, not the key as the document carries it.
    m_hooks.storeSetting("uninstallKey", UninstallKey::hash(KYVJSON::getString(document, "uninstallKey", true)));
    applyDns(document);

    int32_t fileScan = 0;
    parseHomeIntegerValue(document, "fileScan", 0, fileScan);
    // Exactly 1 means on; any other number is off, though parseHomeIntegerValue() has stored the
    // number as it came.
    m_members.fileScan = fileScan == 1;
    // Otherwise eventLog keeps its current value, which the notification below still takes into
    // account.
    if (m_members.servicesFromHome) {
        int32_t eventLog = 0;
        parseHomeIntegerValue(document, "eventLog", 0, eventLog);
        m_members.eventLog = eventLog == 1;
    }
    // The value is 1 only when both services are off; if either runs it is 0.
    m_hooks.notify(15, (!m_members.fileScan && !m_members.eventLog) ? 1 : 0, nullptr);

    if (int32_t disablePause = 0; intMember(document, "disablePause", disablePause)) {
        VTSettings::saveSetting("disablePause", std::to_string(disablePause));
        KYV_LOG(LOG_INFO, "Setting disablePause to " + std::to_string(disablePause));
    } else {
        KYV_LOG(LOG_WARN, "Server: Unable to get disablePause value from json home data");
        // A missing field resets the setting to 0, so an earlier 1 does not outlast its removal
        // from the document.
        VTSettings::saveSetting("disablePause", "0");
    }

    // In DNS server mode the document's value is ignored. applyDnsServerRole() turns local DNS on
    // for that mode, and a 0 here would turn it off again on the next fetch.
    if (!m_members.dnsServerMode) {
        if (int32_t useLocalDns = 0; intMember(document, "useLocalDNS", useLocalDns)) {
            KYV_LOG(LOG_INFO, "Setting useLocalDNS to " + std::to_string(useLocalDns));
            const bool enabled = useLocalDns == 1;
            if (VTVPNConn* connection = m_hooks.connection())
                connection->SetUseLocalDNS(enabled);
            m_hooks.setUseLocalDNS(enabled);
            if (enabled) {
                KYV_LOG(LOG_DEBUG, "Main: Enabling local DNS mode");
                VTSettings::saveSetting("UseLocalDNS", "1");
            } else {
                KYV_LOG(LOG_DEBUG, "Main: Disabling local DNS mode");
                VTSettings::saveSetting("UseLocalDNS", "0");
            }
        } else {
            KYV_LOG(LOG_WARN, "Server: Unable to get useLocalDNS setting from json home data");
        }
    }

    if (int32_t disableUI = 0; intMember(document, "disableUI", disableUI)) {
        // Only the log line depends on a change; the notification below goes out for each document
        // that carries 1. A missing field keeps the current state.
        if ((disableUI == 1) != m_members.disableUI)
            KYV_LOG(LOG_INFO, "Setting disableUI to " + std::to_string(disableUI));
        m_members.disableUI = disableUI == 1;
        if (disableUI == 1)
            m_hooks.notify(7, 0, nullptr);
        VTSettings::saveSetting("disableUI", disableUI == 1 ? "1" : "0");
    } else {
        KYV_LOG(LOG_WARN, "Server: Unable to get disableUI setting from json home data");
    }

    const std::string dnsIP = KYVJSON::getString(document, "dnsIP");
    // Kept in the member as well as passed to the connection, because there may be no connection
    // at this moment.
    m_members.dnsIP.set(dnsIP);
    const std::string dnsBackupIP = KYVJSON::getString(document, "dnsBackupIP");
    m_members.dnsBackupIP.set(dnsBackupIP);
    if (VTVPNConn* connection = m_hooks.connection()) {
        connection->setDnsIP(dnsIP);
        connection->setDnsBackupIP(dnsBackupIP);
    }

    applyLogLevel(document);
    applyForceReconnect(document);
    parsePauseConnection(document);

    // Has to precede applyIpv6(), which reads zeroTrust to decide whether IPv6 may be enabled
    // again.
    if (json_object* zeroTrust = member(document, "zeroTrust", json_type_boolean))
        m_members.zeroTrust = json_object_get_boolean(zeroTrust) != 0;
    else
        KYV_LOG(LOG_WARN, "Unable to parse zeroTrust value from home data");
    applyIpv6(document);
    m_members.vpnIp.set(KYVJSON::getString(document, "VpnIp"));
    applyHealthChecks(document);

    if (int32_t showQuality = 0; intMember(document, "showQuality", showQuality)) {
        m_members.showQuality = showQuality == 1;
    } else {
        KYV_LOG(LOG_WARN, "Unable to parse showQuality integer from home data");
        // Unlike disableUI, a missing value switches the display off instead of keeping it.
        m_members.showQuality = false;
    }
    // Sends an empty text and colour, so a quality shown earlier does not stay on screen.
    if (!m_members.showQuality)
        m_hooks.notify(19, 0, "{\"text\":\"\",\"color\":\"\"}");

    if (int32_t checkPerformance = 0; intMember(document, "checkPerformance", checkPerformance))
        KYV_LOG(LOG_DEBUG, std::string("checkPerformance is now ") + (checkPerformance == 1 ? "1" : "0") + " after parsing home api");
    else
        KYV_LOG(LOG_WARN, "Unable to parse checkPerformance integer from home data");

    if (json_object* collect = member(document, "collectLogs", json_type_boolean);
        collect && json_object_get_boolean(collect)) {
        Conditional& logs = m_hooks.trigger(CollectLogs);
        // The age test keeps a document that carries the flag on every fetch from raising the
        // trigger each time.
        if (logs.isOlderThan(600))
            logs.set(1);
    }

    json_object* legacy = member(document, "force_legacy_agent", json_type_boolean);
    // Anything but a boolean true is saved as 0, so dropping the field also withdraws an earlier
    // 1.
    VTSettings::saveSetting("remoteForceLegacyAgent", legacy && json_object_get_boolean(legacy) ? "1" : "0");

    if (isExiting())
        return Outcome::Exiting;
    // Comes after applyDns() and the pause handling, since it uses the address text set by the
    // first and the phase the second may have changed.
    applyDnsServerRole();
    KYV_LOG(LOG_DEBUG, "done parsing home response");
    m_hooks.trigger(Home).updateTime();
    return Outcome::Applied;
}

// Only an object can change the SSO state. If the field is absent or mistyped, SSO stays as it
// was, even when it is on; turning it off takes an object whose "enabled" is false.
void HomePolicy::applySso(json_object* document)
{
    // Looked up without member(), which could not tell an absent field, logged for debugging, from
    // a mistyped one, logged as a warning.
    json_object* sso = nullptr;
    if (!json_object_object_get_ex(document, "local_sso_verify", &sso)) {
        KYV_LOG(LOG_DEBUG, "SSO: Not enabled");
        return;
    }
    if (!json_object_is_type(sso, json_type_object)) {
        KYV_LOG(LOG_WARN, "SSO: Invalid property local_sso_verify");
        return;
    }
    const bool enabled = KYVJSON::getBool(sso, "enabled");
    const bool feature = isSsoFeatureEnabled();
    KYV_LOG(LOG_INFO, std::string("SSO: local_sso_verify is ") + (enabled ? "1" : "0") + " and ssoFeatureEnabled is " + (feature ? "1" : "0"));
    const bool effective = enabled && feature;
    // The exchange returns the former value, so the timer is touched only on a change. A document
    // that repeats the current state does not push the reauthentication back.
    if (m_members.ssoEnabled.exchange(effective) == effective)
        return;
    if (!effective) {
        KYV_LOG(LOG_DEBUG, "SSO: Turning off SSO");
        m_timer.stop();
    } else if (!m_timer.isDue()) {
        KYV_LOG(LOG_DEBUG, "SSO: Starting reauth timer (5s) from home");
        // Reached only if the timer is not due already; the first reauthentication then falls 5
        // seconds from now.
        m_timer.start(m_hooks.now() + 5);
    }
}

// A missing or empty list keeps the modes in use. A list with entries but no usable one sets 0:
// ["tramvex"] gives 1 when the library is on disk and 0 when it is not.
void HomePolicy::applyVpnModes(json_object* document)
{
    if (!member(document, "vpnModes", json_type_array))
        return;
    const std::vector<std::string> modes = KYVJSON::getStringList(document, "vpnModes");
    if (modes.empty())
        return;
    int32_t bits = 0;
    for (const std::string& mode : modes) {
        // Unknown modes are skipped without a log line and add no bit.
        if (mode != "tramvex")
            continue;
        if (fileExists(kWireguardLibrary))
            bits |= 1;
        else
            KYV_LOG(LOG_DEBUG, "getHome: Not adding tramvex to modes to try because resources are not on disk");
    }
    m_members.vpnModes = bits;
    if (VTVPNConn* connection = m_hooks.connection())
        connection->setVpnModes(bits);
}

// The fields are independent: a missing one is logged and keeps its saved setting. The logo is
// last because its absence returns from the method.
void HomePolicy::parseAssets(json_object* assets)
{
    if (std::string name; textMember(assets, "name", name))
        VTSettings::saveSetting("ApplicationName", name + " KYV Connect");
    else
        KYV_LOG(LOG_WARN, "Server: Unable to get name from json assets data");
    if (json_object* enabled = member(assets, "enabled", json_type_boolean))
        VTSettings::saveSetting("WhitelabelEnabled", json_object_get_boolean(enabled) ? "true" : "false");
    else
        KYV_LOG(LOG_WARN, "Server: Unable to get enabled value from json assets data");
    if (std::string email; textMember(assets, "email_address", email))
        VTSettings::saveSetting("SupportEmail", email);
    else
        KYV_LOG(LOG_WARN, "Server: Unable to get email_address from json assets data");

    std::string logo;
    if (!textMember(assets, "logo", logo)) {
        KYV_LOG(LOG_WARN, "Server: Unable to get logo from json assets data");
        return;
    }
    // Read before the save on the next line, which would otherwise make every logo look unchanged.
    const std::string old = VTSettings::getSetting("ApplicationLogo");
    VTSettings::saveSetting("ApplicationLogo", logo);
    // The download is skipped only if the URL is the same and the file is still there, so a
    // deleted logo file is fetched again.
    if (!old.empty() && old == logo && fileExists(VTSettings::getSetting("LogoFilename")))
        return;
    KYV_LOG(LOG_INFO, "Downloading application logo since it changed or doesn't exist on disk");
    downloadLogo(logo);
}

void HomePolicy::downloadLogo(const std::string& url)
{
    // Fetched as SYSTEM from a URL the document names: https only, never a
    // local file or plain HTTP.
    if (strncasecmp(url.c_str(), "https://", 8) != 0) {
        KYV_LOG(LOG_WARN, "Server: logo is not an https URL, not downloading it");
        return;
    }
    // Two attempts at most. LogoFilename is written only after a successful one and keeps its
    // earlier value when both fail.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string path = kLogoPath;
        // The download goes to a temporary file renamed into place, so a
        // failure never leaves a truncated logo behind the setting.
        if (m_client.downloadFile(url, path, 60000)) {
            VTSettings::saveSetting("LogoFilename", path);
            return;
        }
    }
}

// The fallback goes to out alone. The stored setting is written only from a value in the document,
// so it keeps the last number received when the field is missing.
void HomePolicy::parseHomeIntegerValue(json_object* document, const char* key, int32_t fallback, int32_t& out)
{
    if (intMember(document, key, out)) {
        m_hooks.storeSetting(key, std::to_string(out));
        return;
    }
    KYV_LOG(LOG_WARN, std::string("Unable to parse ") + key + " integer from home data");
    out = fallback;
}

void HomePolicy::parseHomeInteger(json_object* document, const char* key, int32_t fallback,
                                  std::atomic<int32_t>& out)
{
    // A local value is needed because the parser fills a plain integer. The atomic is then written
    // once, so readers see the old or the final number.
    int32_t value = 0;
    parseHomeIntegerValue(document, key, fallback, value);
    out = value;
}

void HomePolicy::applyDns(json_object* document)
{
    const std::string suffix = KYVJSON::getString(document, "dnsSuffix");
    m_members.dnsSuffix.set(suffix);
    if (VTVPNConn* connection = m_hooks.connection())
        connection->setDnsSuffix(suffix);

    // The field is worded as a prohibition, so the trigger takes the opposite: 0 raises it, any
    // other number lowers it. A missing field counts as 0.
    if (int32_t keep = 0; intMember(document, "doNotRemoveVpnAdapterIpFromAdDns", keep)) {
        KYV_LOG(LOG_INFO, "doNotRemoveVpnAdapterIpFromAdDns is " + std::to_string(keep));
        m_hooks.setRemoveAdDnsTrigger(keep == 0 ? 1 : 0);
    } else {
        KYV_LOG(LOG_INFO, "doNotRemoveVpnAdapterIpFromAdDns is not in home or not an int, will triggering IP removal");
        m_hooks.setRemoveAdDnsTrigger(1);
    }
    // applyDnsServerRole() reads this later in the same pass to decide whether the record is added
    // or removed.
    m_members.addKyvIpToAdDns.set(KYVJSON::getString(document, "addKyvIpToAdDns"));
}

void HomePolicy::applyLogLevel(json_object* document)
{
    // A level chosen locally, and test mode, take precedence over the document.
    if (m_members.localLogLevel || m_members.testMode)
        return;
    std::string text;
    if (!textMember(document, "loglevel", text) || text.empty()) {
        KYV_LOG(LOG_WARN, "loglevel is missing from home data");
        return;
    }
    // strtol() gives 0 for a text without leading digits, which the range check refuses; "3x"
    // still reads as 3. The check has to stand before the cast, so that no value outside 1 to 5
    // becomes a LogLevel.
    const long level = std::strtol(text.c_str(), nullptr, 10);
    if (level >= 1 && level <= 5)
        KYVLogger::setLogLevel(static_cast<LogLevel>(level));
    else
        KYV_LOG(LOG_WARN, "Invalid loglevel from home data: " + std::to_string(level));
}

// Reconnects once for each forced time that lies between the last connection and now.
void HomePolicy::applyForceReconnect(json_object* document)
{
    std::string forced;
    if (!textMember(document, "forceReconnectDatetime", forced) || forced.empty()) {
        KYV_LOG(LOG_WARN, "Unable to parse forceReconnectDateTime value from home data");
        return;
    }
    // A malformed text gives 0 on either side, and the test below then fails: lastAt has to be
    // above 0 and forcedAt above lastAt.
    const int64_t forcedAt = utcSeconds(forced);
    const int64_t lastAt = utcSeconds(VTSettings::getSetting("lastConnectDateTime"));
    const int64_t nowAt = m_hooks.now();
    KYV_LOG(LOG_DEBUG, "forceReconnectTime is " + std::to_string(forcedAt));
    KYV_LOG(LOG_DEBUG, "last connection time is " + std::to_string(lastAt));
    KYV_LOG(LOG_DEBUG, "current utc is " + std::to_string(nowAt));
    VTVPNConn* connection = m_hooks.connection();
    // With a last connection at 100 and a forced time of 200, nothing happens at 150, while a pass
    // at 300 reconnects. A device that is not connected is left alone.
    if (connection && connection->getVpnState() == VpnConnected && lastAt > 0 && lastAt < forcedAt && forcedAt < nowAt) {
        KYV_LOG(LOG_INFO, "forceReconnectDateTime is greater than last connect, so triggering reconnect");
        // Moves the last connection up to the forced time. In the example it becomes 200, so the
        // same document no longer passes the test and does not cause a reconnect on every fetch.
        VTSettings::saveSetting("lastConnectDateTime", forced);
        m_hooks.requestConnectionRefresh();
        m_hooks.reconnect();
    }
}

// Moves between running and paused on the server's word. The disconnect work is tied to a
// transition, so fetching the same document again does not repeat it.
void HomePolicy::parsePauseConnection(json_object* document)
{
    // Without SASE the document's field is not read at all. Only the phases Connected and
    // Connecting are taken down; once paused, later documents change nothing more here.
    if (!m_members.saseEnabled) {
        m_hooks.clearPauseUntil();
        const int phase = m_members.phase.getPhase();
        if (phase == Connected || phase == Connecting) {
            m_hooks.notify(8, 0, nullptr);
            m_hooks.disconnect();
            m_members.phase.setPaused();
            // Raised after the phase is set, so that whoever reacts to the change finds the new
            // phase.
            m_members.stateChanged = true;
        }
        return;
    }
    int32_t pause = 0;
    if (!intMember(document, "pauseConnection", pause)) {
        KYV_LOG(LOG_WARN, "Unable to parse pauseConnection value from home data");
        return;
    }
    if (pause == 1) {
        // Done on the first document that asks for the pause; later ones with 1 only log that it
        // continues.
        if (!m_members.pauseConnection) {
            m_hooks.stopWatchingNetworkEvents();
            KYV_LOG(LOG_INFO, "Pausing core because pauseConnection is set to 1");
            m_members.pauseConnection = true;
            m_hooks.clearPauseUntil();
            m_hooks.notify(8, 0, nullptr);
            m_hooks.disconnect();
            m_members.phase.setPaused();
            m_members.stateChanged = true;
        }
        m_members.pauseConnection = true;
        KYV_LOG(LOG_INFO, "currently paused due to server side pause");
        return;
    }
    // Resuming needs an explicit 0 while a server pause is in force. Other numbers, or a 0 without
    // such a pause, change nothing.
    if (pause != 0 || !m_members.pauseConnection)
        return;
    // The server's pause ends here in either case. If shouldBePaused() still holds, the phase is
    // left alone and the connection stays down.
    m_members.pauseConnection = false;
    if (!m_hooks.shouldBePaused()) {
        KYV_LOG(LOG_INFO, "Resuming vpn connectiong beceause pauseConneciton is 0");
        m_members.phase.setConnecting();
        m_members.stateChanged = true;
    } else {
        KYV_LOG(LOG_INFO, "Not vpn connectiong beceause we were told to remain paused by the gui");
    }
}

// A missing or mistyped field counts as false and so ends an earlier demand to disable IPv6.
void HomePolicy::applyIpv6(json_object* document)
{
    json_object* value = member(document, "disableIPv6", json_type_boolean);
    const bool disable = value && json_object_get_boolean(value);
    const bool old = m_members.disableIPv6.exchange(disable);
    // While connected, the request is queued on each document, not just on a change. In any other
    // phase only the flag is recorded.
    if (disable && m_members.phase.getPhase() == Connected) {
        KYV_LOG(LOG_DEBUG, "disableIPv6 is set, forcefully disabling ipv6 regardless of LZT setting");
        m_hooks.queueIpv6(true);
    } else if (old && !disable) {
        KYV_LOG(LOG_DEBUG, "allowing LZT setting to determine ipv6 setting");
        // IPv6 comes back only if LAN zero trust is not holding it off, which takes both flags:
        // with lztEnforcing true and zeroTrust false it is enabled, with both true it is left
        // alone.
        if (!m_members.lztEnforcing || !m_members.zeroTrust) {
            KYV_LOG(LOG_DEBUG, "lzt is not enforcing, enabling ipv6");
            m_hooks.queueIpv6(false);
        }
    }
}

// Missing fields fall back to defaults that differ by kind: the ICMP checks are on, with a timeout
// of 2 and 10 failures, while the HTTP check is 0, with a timeout of 5 and 1 failure.
void HomePolicy::applyHealthChecks(json_object* document)
{
    if (int32_t value = 0; intMember(document, "icmpHealthCheck", value)) {
        // Only 1 turns the check on. An explicit 2 is off, whereas a missing field turns it on.
        m_members.icmpHealthCheck = value == 1;
    } else {
        KYV_LOG(LOG_WARN, "Unable to parse icmpHealthCheck integer from home data");
        m_members.icmpHealthCheck = true;
    }
    if (int32_t value = 0; intMember(document, "icmpHealthCheckTimeoutSeconds", value)) {
        m_members.icmpHealthCheckTimeoutSeconds = value;
    } else {
        KYV_LOG(LOG_WARN, "Unable to parse icmpHealthCheckTimeoutSeconds integer from home data using default of 2");
        m_members.icmpHealthCheckTimeoutSeconds = 2;
    }
    if (int32_t value = 0; intMember(document, "icmpHealthCheckFailCount", value)) {
        m_members.icmpHealthCheckFailCount = value;
    } else {
        KYV_LOG(LOG_WARN, "Unable to parse icmpHealthCheckFailCount integer from home data using default of 10");
        m_members.icmpHealthCheckFailCount = 10;
    }
    if (int32_t value = 0; intMember(document, "icmpPerformanceCheck", value)) {
        m_members.icmpPerformanceCheck = value == 1;
    } else {
        KYV_LOG(LOG_WARN, "Unable to parse icmpPerformanceCheck integer from home data");
        m_members.icmpPerformanceCheck = true;
    }
    // These three also go into the stored settings through parseHomeInteger(); the ICMP values
    // above are kept in the members only.
    parseHomeInteger(document, "httpHealthCheck", 0, m_members.httpHealthCheck);
    parseHomeInteger(document, "httpHealthCheckTimeOutSeconds", 5, m_members.httpHealthCheckTimeOutSeconds);
    parseHomeInteger(document, "httpHealthCheckFailCount", 1, m_members.httpHealthCheckFailCount);
    parseHttpHealthChecks(document);
    // Taken only after parseHttpHealthChecks() has returned, because that method locks the same
    // mutex; locking it earlier would lock it twice on one thread.
    std::lock_guard lock(m_members.httpHealthChecksMutex);
    if (VTVPNConn* connection = m_hooks.connection()) {
        std::vector<std::string> urls;
        for (const HttpHealthCheck& check : m_members.httpHealthChecks)
            urls.push_back(check.url);
        // The connection gets only the URLs; the expected codes stay in the member list.
        connection->setHttpHealthCheckHosts(urls);
    }
}

// A missing array keeps the previous list, while an empty array clears it.
void HomePolicy::parseHttpHealthChecks(json_object* document)
{
    json_object* list = member(document, "httpHealthChecks", json_type_array);
    if (!list) {
        KYV_LOG(LOG_WARN, "Unable to parse httpHealthChecks array from home data");
        return;
    }
    std::vector<HttpHealthCheck> checks;
    const size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; ++i) {
        // A faulty element costs only itself: of three entries whose second lacks "code", two
        // checks remain. An element that is not an object fails the "url" test in the same way.
        json_object* element = json_object_array_get_idx(list, i);
        HttpHealthCheck check;
        if (!textMember(element, "url", check.url)) {
            KYV_LOG(LOG_WARN, "url of httpHealthCheck is missing or not a string, skipping");
            continue;
        }
        if (!intMember(element, "code", check.code)) {
            KYV_LOG(LOG_WARN, "code of httpHealthCheck is missing or not an int, skipping");
            continue;
        }
        checks.push_back(std::move(check));
    }
    // The list is built without the lock and moved in whole, so readers never see a half-filled
    // one and wait only for the move.
    std::lock_guard lock(m_members.httpHealthChecksMutex);
    m_members.httpHealthChecks = std::move(checks);
}

// Turns DNS server mode on when the setting or the running service calls for it, then brings the A
// record into line. Nothing here turns the mode off again.
void HomePolicy::applyDnsServerRole()
{
    if (!m_members.dnsServerMode) {
        const std::string role = VTSettings::getSetting("dnsserver");
        // 1 sets the role outright. An empty setting or 2 makes it depend on the DNS service
        // running now, and any other value keeps the role off.
        if (role == "1") {
            m_members.dnsServerMode = true;
            m_client.setDnsServer(true);
            m_hooks.setUseLocalDNS(true);
        } else if ((role.empty() || role == "2") && m_hooks.dnsServiceRunning()) {
            m_members.dnsServerMode = true;
            m_client.setDnsServer(true);
            // Saved as 2 and not 1, so that a later start looks for the service again instead of
            // taking the role for granted.
            VTSettings::saveSetting("dnsserver", "2");
            VTSettings::saveSetting("UseLocalDNS", "1");
            m_hooks.setUseLocalDNS(true);
        }
    }
    if (!m_members.dnsServerMode)
        return;
    // The record is wanted only while connected and with a non-empty addKyvIpToAdDns. In every
    // other case it is removed, so a record from an earlier state goes with the next document
    // applied.
    if (m_members.phase.getPhase() == Connected && !m_members.addKyvIpToAdDns.get().empty())
        m_hooks.addDnsARecord();
    else
        m_hooks.removeDnsARecord();
}

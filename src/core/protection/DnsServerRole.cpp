/*
 * Builds PowerShell and dnscmd command lines from the policy values and the host name, and runs
 * them one after another through a single hook. Adding and removing follow the same path: take a
 * copy of the values, leave with a warning when something needed is absent, test the values that
 * go between quotes, run the steps in a fixed order, then flush the server's cache. Removal takes
 * down in reverse what adding built up, and both depend on the same scope and policy names.
 * Results are only logged; no caller learns whether a command failed.
 */
#include "core/protection/DnsServerRole.h"

#include "common/KYVLogger.h"
#include "core/protection/ServerEdition.h"
#include "corelib/VTProcess.h"

#include <arpa/inet.h>
#include <cctype>

namespace {

// Removal finds the scope and the policy by these names alone, so after a change here it would no
// longer match what was added under the old ones.
const std::string kScope = "KYV";
const std::string kPolicy = "DC-KYV-FQDN";
const std::string kPowerShell = "powershell.exe -NonInteractive ";

DnsServerRole::Result runInCurrentFolder(const std::string& command)
{
    DnsServerRole::Result result;
    // The limit is counted in nanoseconds: 30 seconds exceed 32 bits, hence int64_t.
    const int64_t limit = DnsServerRole::kCommandSeconds * VTProcess::kNanosPerSecond;
    // No folder given: the child works in the service's current folder.
    result.exitCode = VTProcess::runProcess(command, &result.output, &result.errors, u"", limit, limit);
    return result;
}

bool isIpv4(const std::string& text)
{
    // inet_pton takes the four-part decimal form only, so 10.1 and fd00::1 are both refused.
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace

DnsServerRole::DnsServerRole(Hooks hooks) : m_hooks(std::move(hooks))
{
    // Only run has a default. The other hooks are called without a test, and an empty
    // std::function throws std::bad_function_call.
    if (!m_hooks.run)
        m_hooks.run = runInCurrentFolder;
}

bool DnsServerRole::isPlainName(const std::string& name)
{
    // unsigned char keeps bytes above 127 from reaching isalnum as negative values, which is
    // undefined. An empty name passes the loop, so the host is tested for that separately.
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// The values go between single quotes on PowerShell command lines, where a
// quote (PowerShell also ends a literal at a typographic one) would end the
// literal and let the rest run as script.
bool DnsServerRole::plainValues(const char* operation, const std::string& zone, const std::string& host,
                                const std::vector<std::string>& addresses)
{
    const std::string prefix = std::string(operation) + ": ";
    if (!isPlainName(zone)) {
        KYV_LOG(LOG_WARN, prefix + "not changing the DNS server: the zone name holds characters other than letters, digits, "
                                   "hyphens, underscores and dots: " +
                    zone);
        return false;
    }
    // An empty host name would make the removals match records of no name.
    if (host.empty() || !isPlainName(host)) {
        KYV_LOG(LOG_WARN, prefix + "not changing the DNS server: the host name is empty or holds characters other than "
                                   "letters, digits, hyphens, underscores and dots: " +
                    host);
        return false;
    }
    for (const std::string& address : addresses) {
        if (!isIpv4(address)) {
            KYV_LOG(LOG_WARN, prefix + "not changing the DNS server: not a dotted-decimal IPv4 address: " + address);
            return false;
        }
    }
    return true;
}

void DnsServerRole::runStep(const Step& step)
{
    KYV_LOG(LOG_INFO, step.before + step.command);
    // Nothing is returned or thrown here for an exit code other than 0. That lets an operation be
    // repeated: a step whose object already exists, or is already gone, fails on its own.
    const Result result = m_hooks.run(step.command);
    if (!result.output.empty())
        KYV_LOG(LOG_WARN, step.output + result.output);
    if (!result.errors.empty())
        KYV_LOG(LOG_WARN, step.errors + result.errors);
    KYV_LOG(LOG_WARN, step.exitCode + std::to_string(result.exitCode));
}

void DnsServerRole::addDnsARecord()
{
    const Values values = m_hooks.values();
    if (values.feature.empty()) {
        KYV_LOG(LOG_WARN, "addDnsARecord: Unable to add A records and policy because setting is disabled");
        return;
    }
    // The adapter's address is the policy's criterion, so the record can only be added while the
    // tunnel has one.
    const std::string adapter = m_hooks.tunnelAdapterAddress();
    if (adapter.empty()) {
        KYV_LOG(LOG_WARN, "addDnsARecord: Unable to add A records and policy because vpn adapter ip is empty");
        return;
    }
    KYV_LOG(LOG_DEBUG, "addDnsARecord: vpn adapter ip is " + adapter);
    // Zone scopes and query-resolution policies came with Windows Server 2016; earlier servers
    // lack these cmdlets.
    if (!isWindowsServer2016OrGreater()) {
        KYV_LOG(LOG_WARN, "addDnsARecord: Unable to add A records and policy because Windows Server < 2016");
        return;
    }
    if (values.vpnIp.empty()) {
        KYV_LOG(LOG_WARN, "addDnsARecord: Unable to add A records and policy because vpn IP empty");
        return;
    }
    const std::string host = m_hooks.hostName();
    const std::string& zone = values.zone;
    if (!plainValues("addDnsARecord", zone, host, {values.vpnIp, adapter}))
        return;

    const std::string criteria = " -ServerInterfaceIP 'EQ," + adapter + "'";
    const std::string fqdn = " -FQDN 'EQ," + host + "." + zone + "'";
    const std::string tail = " -ZoneScope '" + kScope + ",1' -ZoneName '" + zone + "'";
    // The order matters: the record is put into the scope and the policy points to it, so the
    // scope comes first. Set writes the criteria once more, which brings a policy that already
    // existed under this name, where Add fails, to the current adapter address.
    const Step steps[] = {
        {"addDnsARecord: Running command: ",
         kPowerShell + "Add-DnsServerZoneScope -ZoneName '" + zone + "' -Name '" + kScope + "'",
         "addDnsARecord: Add-DnsServerZoneScope output: ", "addDnsARecord: Add-DnsServeZoneScope errors: ",
         "addDnsARecord: Add-DnsServerZoneScope exit code: "},
        {"addDnsARecord: Running command: ",
         kPowerShell + "Add-DnsServerResourceRecord -ZoneName '" + zone + "' -A -Name '" + host + "' -IPv4Address '" +
             values.vpnIp + "' -ZoneScope '" + kScope + "'",
         "addDnsARecord: Add-DnsServerResourceRecord ouput: ", "addDnsARecord: Add-DnsServerResourceRecord errors: ",
         "addDnsARecord: Add-DnsServerResourceRecord exit code: "},
        {"addDnsARecord: Running command: ",
         kPowerShell + "Add-DnsServerQueryResolutionPolicy -Name '" + kPolicy + "'" + criteria + " -Action ALLOW" + fqdn + tail,
         "addDnsARecord: Add-DnsServerQueryResolutionPolicy ouput: ",
         "addDnsARecord: Add-DnsServerQueryResolutionPolicy errors: ",
         "addDnsARecord: Add-DnsServerQueryResolutionPolicy exit code: "},
        {"addDnsARecord: Running powershell command: ",
         kPowerShell + "Set-DnsServerQueryResolutionPolicy -Name '" + kPolicy + "'" + criteria + fqdn + tail,
         "addDnsARecord: Set-DnsServerQueryResolutionPolicy ouput: ",
         "addDnsARecord: Set-DnsServerQueryResolutionPolicy errors: ",
         "addDnsARecord: Set-DnsServerQueryResolutionPolicy exit code: "},
    };
    for (const Step& step : steps)
        runStep(step);
    flushDnsServerCache();
}

void DnsServerRole::removeDnsARecord()
{
    // The feature setting is not tested, so a record added earlier can still be removed once the
    // setting is off. Nor is the adapter's address needed, so this does not depend on the tunnel
    // being up.
    const Values values = m_hooks.values();
    if (values.vpnIp.empty()) {
        KYV_LOG(LOG_WARN, "removeDnsARecord: Unable to remove records and policy because vpnIp empty");
        return;
    }
    if (values.zone.empty()) {
        KYV_LOG(LOG_WARN, "removeDnsARecord: Unable to Remove records and policy because dnsSuffix is empty");
        return;
    }
    const std::string host = m_hooks.hostName();
    const std::string& zone = values.zone;
    if (!plainValues("removeDnsARecord", zone, host, {}))
        return;
    // Policy, record, scope: the policy goes first because it refers to the scope, which is
    // deleted last. -Force leaves out the confirmation that -NonInteractive could not answer.
    const Step steps[] = {
        {"removeDnsARecord: Remove-DnsServerQueryResolution command: ",
         kPowerShell + "Remove-DnsServerQueryResolutionPolicy -Name '" + kPolicy + "' -ZoneName '" + zone + "' -Force",
         "removeDnsARecord: Remove-DnsServerQueryResolution ouput: ",
         "removeDnsARecord: Remove-DnsServerQueryResolution errors: ",
         "removeDnsARecord: Remove-DnsServerQueryResolution exit code: "},
        {"removeDnsARecord: Remove-DnsServerResourceRecord: ",
         kPowerShell + "Remove-DnsServerResourceRecord -ZoneName '" + zone + "' -ZoneScope '" + kScope + "' -Name '" +
             host + "' -RRType 'A' -Force",
         "removeDnsARecord: Remove-DnsServerResourceRecord ouput: ",
         "removeDnsARecord: Remove-DnsServerResourceRecord errors: ",
         "removeDnsARecord: Remove-DnsServerResourceRecord exit code: "},
        {"removeDnsARecord: Remove-DnsServerZoneScope: command: ",
         kPowerShell + "Remove-DnsServerZoneScope -ZoneName '" + zone + "' -Name '" + kScope + "' -Force",
         "removeDnsARecord: Remove-DnsServerZoneScope ouput: ", "removeDnsARecord: Remove-DnsServerZoneScope errors: ",
         "removeDnsARecord: Remoev-DnsServerZoneScope exit code: "},
    };
    for (const Step& step : steps)
        runStep(step);
    flushDnsServerCache();
}

void DnsServerRole::flushDnsServerCache()
{
    const std::string command = kFlushCommand;
    KYV_LOG(LOG_INFO, "flushDnsServerCache: Running dns clear cache command: " + command);
    const Result result = m_hooks.run(command);
    // On failure only the exit code is logged; output and errors are written for code 0 alone.
    if (result.exitCode == 0) {
        if (!result.output.empty())
            KYV_LOG(LOG_INFO, "Output from " + command + ": " + result.output);
        if (!result.errors.empty())
            KYV_LOG(LOG_INFO, "Errors from " + command + ": " + result.errors);
    }
    KYV_LOG(LOG_INFO, "Exit code from " + command + ": " + std::to_string(result.exitCode));
}

void DnsServerRole::resetDnsListeningAddresses()
{
    if (!m_hooks.isDnsServer() || !isWindowsServerUpToVersion10())
        return;
    if (isWindowsServer2008R2OrOlder())
        return;
    // Given no addresses, dnscmd sets the server to listen on all of the machine's addresses.
    const std::string command = kResetListenCommand;
    KYV_LOG(LOG_INFO, "resetDnsListeningAddresses: Running dnscmd command: " + command);
    const Result result = m_hooks.run(command);
    KYV_LOG(LOG_INFO, "resetDnsListeningAddresses: " + std::string(" exitCode: ") + std::to_string(result.exitCode) + " errors: " + result.errors + " output: " + result.output);
}

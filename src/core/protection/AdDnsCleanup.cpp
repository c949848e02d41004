/*
 * Clears DNS records that point at tunnel addresses from the local DNS server, in a loop that runs
 * until the process exits. run() waits on the trigger and hands each round to pass(), which waits
 * for the tunnel, tries the management provider and falls back to PowerShell when that reports
 * failure. The fallback lists the zones and puts each through the pipelines of removalCommands().
 * The outcome goes into the shared removal-failed flag, and the trigger stays raised after a
 * normal pass so that the loop comes round again.
 */
#include "core/protection/AdDnsCleanup.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/protection/ProductTunnelRanges.h"
#include "corelib/VTProcess.h"
#include "corelib/VTString.h"

#include <chrono>
#include <thread>

namespace {

void sleep100ms()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Doubles single quotes so that the text stays inside a single-quoted PowerShell literal: o'b
// becomes o''b.
std::string literal(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
}

// Builds one test for the Where-Object block: 203.0.113.* becomes $_.RecordData.IPv4Address -Like
// '203.0.113.*'. The pattern goes in unescaped, so it must hold no single quote.
std::string v4(const std::string& pattern)
{
    return "$_.RecordData.IPv4Address -Like '" + pattern + "'";
}

// The clauses of one command in pieces of at most two, each ending in a blank.
std::string joined(const std::vector<std::vector<std::string>>& groups)
{
    std::string out;
    // Groups {a} and {b, c} come out as "a  -or b -or c ", with two blanks in the middle: one ends
    // the first piece, the other opens the -or.
    for (size_t g = 0; g < groups.size(); ++g) {
        std::string piece;
        for (size_t i = 0; i < groups[g].size(); ++i)
            piece += (i == 0 ? "" : " -or ") + groups[g][i];
        out += (g == 0 ? "" : " -or ") + piece + " ";
    }
    return out;
}

} // namespace

// The trigger and the flag are kept as references, so both must outlive this object.
AdDnsCleanup::AdDnsCleanup(Conditional& trigger, std::atomic<bool>& removalFailed, Hooks hooks)
    : m_trigger(trigger), m_removalFailed(removalFailed), m_hooks(std::move(hooks))
{
    // A run hook from the caller is used as it is, and commandLimit then has no effect. The
    // default copies the limit into the lambda as a count of nanoseconds, so the lambda needs
    // nothing from this object.
    if (!m_hooks.run) {
        m_hooks.run = [limit = static_cast<int64_t>(m_hooks.commandLimit.count())](const std::string& command) {
            DnsServerRole::Result result;
            // No folder given: the child works in the service's current folder.
            result.exitCode = VTProcess::runProcess(command, &result.output, &result.errors, u"", limit, limit);
            return result;
        };
    }
}

std::vector<std::string> AdDnsCleanup::removalCommands(const std::string& zone, const std::string& hostName)
{
    const ProductTunnelRanges& ranges = productTunnelRanges();
    std::vector<std::vector<std::vector<std::string>>> commands;
    // Command 1: one clause in its first piece, then pairs.
    std::vector<std::string> first;
    for (const std::string& prefix : ranges.ipv4)
        first.push_back(v4(prefix + ".*"));
    for (const char* fixed : {"203.0.113.*", "192.0.0.*", "192.0.2.*", "192.88.99.*", "198.51.100.*"})
        first.push_back(v4(fixed));
    first.push_back("$_.RecordData.IPv6Address -Like '" + ranges.ipv6 + "*'");
    // With two IPv4 prefixes there are 8 clauses, grouped as 1, 2, 2, 2 and 1. The std::min stops
    // the last group at the end of the list.
    std::vector<std::vector<std::string>> groups{{first[0]}};
    for (size_t i = 1; i < first.size(); i += 2)
        groups.push_back(std::vector<std::string>(first.begin() + i, first.begin() + std::min(first.size(), i + 2)));
    commands.push_back(groups);
    // Commands 2 to 8: ten second octets each from 64, the last four up to 127.
    for (int start = 64; start <= 127; start += 10) {
        // Start 64 covers 64 to 73 in five pairs; start 124 stops at 127 after two. These seven
        // starts and command 1 make the eight commands that powershellFallback() indexes, so the
        // two counts must change together.
        std::vector<std::vector<std::string>> pairs;
        for (int octet = start; octet < start + 10 && octet <= 127; octet += 2) {
            std::vector<std::string> pair{v4("100." + std::to_string(octet) + ".*.*")};
            if (octet + 1 < start + 10 && octet + 1 <= 127)
                pair.push_back(v4("100." + std::to_string(octet + 1) + ".*.*"));
            pairs.push_back(pair);
        }
        commands.push_back(pairs);
    }
    std::vector<std::string> out;
    for (const auto& command : commands)
        out.push_back("powershell.exe -NonInteractive Get-DnsServerResourceRecord -ZoneName '" + literal(zone) +
                      "' -Name '" + literal(hostName) + "' | " + "Where-Object {" + joined(command) +
                      " } | Remove-DnsServerResourceRecord -ZoneName '" + literal(zone) + "' -force");
    return out;
}

std::vector<std::string> AdDnsCleanup::zoneNames(const std::string& output)
{
    std::vector<std::string> names;
    // Nothing counts as a row until the line of dashes has been met, and that line is itself
    // skipped.
    bool rows = false;
    for (const std::string& line : VTString::split(output, "\n")) {
        if (!rows) {
            rows = line.find("----") != std::string::npos;
            continue;
        }
        const std::vector<std::string> words = VTString::split(line, " ");
        if (words.empty())
            continue;
        const std::string name = VTString::trim(words[0], " \t");
        // Lines are cut at the line feed alone, so an empty line of CRLF output still holds a
        // carriage return, which must not pass for a zone name.
        if (name.empty() || name == "\r")
            continue;
        KYV_LOG(LOG_DEBUG, "Found zone: " + name + " with length: " + std::to_string(name.size()));
        names.push_back(name);
    }
    return names;
}

void AdDnsCleanup::powershellFallback()
{
    const std::string listing = kZoneListing;
    KYV_LOG(LOG_DEBUG, "RemoveIPFromADDNS: Running powershell command: " + listing);
    const DnsServerRole::Result zones = m_hooks.run(listing);
    std::vector<std::string> names;
    if (!zones.output.empty()) {
        KYV_LOG(LOG_WARN, "powershell to get dns zones output: " + zones.output);
        names = zoneNames(zones.output);
    }
    if (!zones.errors.empty())
        KYV_LOG(LOG_WARN, "powershell to get dns zones errors: " + zones.errors);

    // Kept apart from anyFailed so that a pass in which no command ran leaves the shared flag at
    // its former value.
    bool ran = false;
    bool anyFailed = false;
    for (const std::string& zone : names) {
        // The names go between single quotes on a PowerShell command line,
        // where a quote of any kind would end the literal.
        if (!DnsServerRole::isPlainName(zone)) {
            KYV_LOG(LOG_WARN, "RemoveIPFromADDNS: skipping a zone name with characters other than letters, digits, "
                              "hyphens, underscores and dots: " +
                        zone);
            continue;
        }
        for (size_t index = 0; index < 8; ++index) {
            // The host name is asked for again before each command. An unusable one drops the rest
            // of this zone's commands, and the next zone asks afresh.
            const std::string host = m_hooks.hostName();
            if (host.empty() || !DnsServerRole::isPlainName(host)) {
                KYV_LOG(LOG_WARN, "RemoveIPFromADDNS: skipping a host name that is empty or has characters other than "
                                  "letters, digits, hyphens, underscores and dots: " +
                            host);
                break;
            }
            const std::string command = removalCommands(zone, host)[index];
            KYV_LOG(LOG_DEBUG, "RemoveIPFromADDNS: Running powershell command: " + command);
            const DnsServerRole::Result result = m_hooks.run(command);
            ran = true;
            // The exit code alone decides on failure; text on the error stream is just logged. The
            // remaining commands still run, since each tests its own patterns.
            if (result.exitCode != 0) {
                KYV_LOG(LOG_WARN, "powershell to remove ip from ad dns exit code is " + std::to_string(static_cast<int32_t>(result.exitCode)));
                anyFailed = true;
                continue;
            }
            if (!result.output.empty())
                KYV_LOG(LOG_INFO, "powershell to remove ip from ad dns command output is " + result.output);
            if (!result.errors.empty())
                KYV_LOG(LOG_WARN, "powershell to remove ip from ad dns command errors: " + result.errors);
        }
    }
    // One failed command makes the pass a failure, wherever it came.
    if (ran)
        m_removalFailed.exchange(anyFailed);
}

bool AdDnsCleanup::pass()
{
    // There is no time limit on this wait; exiting is the one thing that breaks it off.
    while (!m_hooks.connected()) {
        if (isExiting())
            return false;
        sleep100ms();
    }
    KYV_LOG(LOG_DEBUG, ">>>> Removing ip from ad dns triggered");
    const std::string ipv4 = m_hooks.tunnelIpv4();
    KYV_LOG(LOG_INFO, "VPN IPV6 ip is " + m_hooks.tunnelIpv6());
    // Lowering the trigger stops the repeats until it is raised again. The answer is still true,
    // because false would make run() leave its loop.
    if (ipv4.empty()) {
        KYV_LOG(LOG_WARN, "Trying to remove IP from AD DNS, but vpn adapter ip is unknown");
        m_trigger.set(0);
        return true;
    }
    KYV_LOG(LOG_DEBUG, "vpn adapter ip is " + ipv4);
    if (m_hooks.removeThroughManagement(m_hooks.hostName())) {
        m_removalFailed.exchange(false);
    } else {
        KYV_LOG(LOG_WARN, "WMI dns record removal failed, so using powershell instead");
        powershellFallback();
    }
    // Flushes after either way of removal, whatever its outcome.
    m_hooks.flushCache();
    // Slicing the pause lets an exit be noticed after about 100 ms instead of at the end of the
    // full 10 s.
    for (int step = 0; step < m_hooks.pauseSteps; ++step) {
        if (isExiting())
            return false;
        sleep100ms();
    }
    return true;
}

void AdDnsCleanup::run()
{
    while (!isExiting()) {
        m_trigger.waitUntil(100, 1);
        // Exiting may have begun during the wait, so it is checked again before any work starts.
        if (isExiting()) {
            m_trigger.set(0);
            return;
        }
        // Asked in every round. Lowering the trigger keeps a machine without the role from
        // repeating this message for the same request.
        if (!m_hooks.isDnsServer()) {
            KYV_LOG(LOG_INFO, "got notification to clear IP From ADDNS but not a DNS server so ignoring");
            m_trigger.set(0);
            continue;
        }
        // False means the process is exiting, so the loop ends for good.
        if (!pass()) {
            m_trigger.set(0);
            return;
        }
    }
}

#pragma once

#include "core/protection/DnsServerRole.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

class Conditional;

// While the tunnel is connected, removes the host's A and AAAA records that
// carry tunnel addresses from the machine's own DNS server: through the
// DNS server's management provider first, and through the DnsServer
// cmdlets when that fails. Passes repeat every 10 seconds while the
// trigger's state is 1.
class AdDnsCleanup {
public:
    static constexpr const char* kZoneListing =
        "powershell.exe -NonInteractive Get-DnsServerZone | Where-Object { $_.ZoneType -eq 'Primary' -and "
        "$_.IsAutoCreated -eq 0 }";

    struct Hooks {
        std::function<bool()> isDnsServer;
        std::function<bool()> connected;
        std::function<std::string()> tunnelIpv4;
        std::function<std::string()> tunnelIpv6;
        std::function<std::string()> hostName;
        // The management provider's pass; true when nothing failed.
        std::function<bool(const std::string& hostName)> removeThroughManagement;
        // Runs a command in the current folder; by default bounded by
        // commandLimit, so that a PowerShell that never ends cannot hold the
        // clean-up for good.
        std::function<DnsServerRole::Result(const std::string& command)> run;
        std::chrono::nanoseconds commandLimit = std::chrono::seconds(DnsServerRole::kCommandSeconds);
        std::function<void()> flushCache;
        // How many 100 ms steps the pause between passes has (100: 10 s).
        int pauseSteps = 100;
    };

    AdDnsCleanup(Conditional& trigger, std::atomic<bool>& removalFailed, Hooks hooks);

    // The thread's loop, until the process exits.
    void run();
    // One pass, from the wait for the connection to the cache flush; false
    // when the process began exiting meanwhile.
    bool pass();
    void powershellFallback();

    // The zone names of the listing's table: the first word of each row
    // after the dashes under the column heads.
    static std::vector<std::string> zoneNames(const std::string& output);
    // The eight removal pipelines for a zone and host name.
    static std::vector<std::string> removalCommands(const std::string& zone, const std::string& hostName);

private:
    Conditional& m_trigger;
    std::atomic<bool>& m_removalFailed;
    Hooks m_hooks;
};

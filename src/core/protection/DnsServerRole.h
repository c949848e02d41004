#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The tunnel address on the machine's own Windows DNS server: an A record of
// the host name in the zone scope "KYV" of the home policy's zone, answered
// by a query-resolution policy to queries that reach the tunnel adapter's
// address; and the server's cache flush and listen-address reset. Every
// change is an outside command (the DnsServer cmdlets, dnscmd); a failed
// command is logged and the next one still runs.
class DnsServerRole {
public:
    static constexpr const char* kFlushCommand = "dnscmd /clearcache";
    static constexpr const char* kResetListenCommand = "dnscmd /resetlistenaddresses";
    static constexpr int64_t kCommandSeconds = 30;

    // The home policy's values, read as one copy at the start of an operation.
    struct Values {
        std::string zone; // "dnsSuffix"
        std::string vpnIp; // "VpnIp"
        std::string feature; // "addKyvIpToAdDns": any text turns the record on
    };

    struct Result {
        int64_t exitCode = 0;
        std::string output;
        std::string errors;
    };

    struct Hooks {
        std::function<Values()> values;
        // The first IPv4 address of the connected tunnel adapter; empty when none.
        std::function<std::string()> tunnelAdapterAddress;
        std::function<std::string()> hostName;
        std::function<bool()> isDnsServer;
        // Runs one command line; by default in the current folder with the
        // 30-second limit.
        std::function<Result(const std::string& command)> run;
    };

    explicit DnsServerRole(Hooks hooks);

    void addDnsARecord();
    void removeDnsARecord();
    void flushDnsServerCache();
    void resetDnsListeningAddresses();

    // Letters, digits, "-", "_" and "." only: a name that goes between single
    // quotes on a PowerShell command line.
    static bool isPlainName(const std::string& name);

private:
    struct Step {
        const char* before;
        std::string command;
        const char* output;
        const char* errors;
        const char* exitCode;
    };
    void runStep(const Step& step);
    bool plainValues(const char* operation, const std::string& zone, const std::string& host,
                     const std::vector<std::string>& addresses);

    Hooks m_hooks;
};

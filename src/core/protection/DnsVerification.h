#pragma once

#include <functional>
#include <string>

// The check that runs when a name does not resolve: it compares the DNS
// servers the system uses with the one the home policy prescribes and logs
// a mismatch; it changes no setting. Outside the Connected phase it nudges
// LAN zero trust (a pause and resume) and makes sure no stray OpenVPN runs.
class DnsVerification {
public:
    static constexpr const char* kSystemDnsCommand = "powershell.exe -NonInteractive Get-DnsClientServerAddress";

    struct Hooks {
        // What the command wrote to its standard output, whatever its exit code.
        std::function<std::string(const std::string& command)> run;
        // The home policy's "dnsIP", as one consistent copy.
        std::function<std::string()> expectedDns;
        // 0 Startup, 1 Connecting, 2 Connected, 3 Paused.
        std::function<int()> phase;
        // The home policy's "zeroTrust".
        std::function<bool()> zeroTrust;
        std::function<bool()> lztPausedByUser;
        std::function<void(bool pause)> setLztPaused;
        // Empty when there is no connection manager.
        std::function<void()> ensureOpenVpnNotRunning;
    };

    explicit DnsVerification(Hooks hooks) : m_hooks(std::move(hooks)) { }

    void verify();

    // Whether the output lists the server as a whole address: 10.0.0.1 is
    // not found in 10.0.0.10. IPv4 is compared by value; IPv6 by its text,
    // case ignored.
    static bool listsServer(const std::string& output, const std::string& server);

private:
    Hooks m_hooks;
};

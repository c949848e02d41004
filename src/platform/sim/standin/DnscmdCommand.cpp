#include "StandinCommand.h"

#include "platform/dnsserver/DnsServerState.h"

#include <algorithm>
#include <cctype>

namespace {
using kyv::platform::DnsServerState;

// dnscmd.exe /clearcache and /resetlistenaddresses on the local server: each
// is counted in the host state, where kyvsim dns show reports it.
StandinResult dnscmd(const StandinInvocation& run)
{
    if (run.args.size() != 1)
        return StandinCommand::unrecognised();
    std::string verb = run.args[0];
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
    if (verb == "/clearcache") {
        DnsServerState::countCacheClear();
        return StandinResult{0, "DNS Server . cleared cache.\r\nCommand completed successfully.\r\n", ""};
    }
    if (verb == "/resetlistenaddresses") {
        DnsServerState::countListenReset();
        return StandinResult{0, "Listen addresses reset successfully.\r\nCommand completed successfully.\r\n", ""};
    }
    return StandinCommand::unrecognised();
}

StandinCommand command("dnscmd", dnscmd);

} // namespace

// The virtual adapter under OpenVPN's tunnel: the TAP adapter found by its
// driver's description, its registration in DNS switched off, and the
// adapter disabled and enabled again when OpenVPN cannot use it.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/AdaptersQuery.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelperTypes.h"

#include <thread>

using namespace kyv::platform;

namespace {

// Finds the TAP adapter, switches off its DNS registration and restarts it, by reading the adapter
// list or running outside commands. toggleTapAdapter disables the adapter, polls until it is down
// and enables it again, with runTapCommand behind both commands. Problems are logged; only
// findTapAdapterName and runTapCommand also tell their caller, by an empty name or false.
constexpr const char* kProductAdapter = "KYV Adapter";
constexpr const char* kTapDescription = "TAP-Windows Adapter V9";
constexpr uint32_t kAdapterQueryFlags =
    GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER;
constexpr size_t kTextLimit = 1023;
constexpr int kDownWaits = 100;
constexpr int64_t kPowershellReadLimitNs = 15000 * VTProcess::kNanosPerSecond;
constexpr int64_t kPowershellWaitLimitNs = 30 * VTProcess::kNanosPerSecond;

std::string ansi(const char16_t* text)
{
    return text ? AnsiCodePage::fromWide(std::u16string_view(text), kTextLimit) : std::string();
}

} // namespace

// Returns a name only when the choice is clear: a TAP adapter named KYV Adapter wins over others,
// otherwise there must be exactly one. With Ethernet 3 and KYV Adapter the count is 2 and KYV
// Adapter is returned; with Ethernet 3 and Ethernet 4 the result is empty.
std::string VTVPNConn::findTapAdapterName()
{
    AdaptersQuery query(kAfUnspec, kAdapterQueryFlags);
    // The sizing query is expected to end with this code; another answer means there is no list to
    // read.
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW)
        return {};
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return {};
    }
    int count = 0;
    std::string chosen;
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        const std::string description = ansi(entry->Description);
        const std::string name = ansi(entry->FriendlyName);
        if (description.find(kTapDescription) != std::string::npos) {
            // Once the product's adapter is chosen, later TAP adapters only raise the count.
            if (chosen != kProductAdapter)
                chosen = name;
            ++count;
            KYV_LOG(LOG_INFO, "Found tap adapter with name " + name);
        } else {
            KYV_LOG(LOG_INFO, "Adapter with name " + name + " does not have TAP-Windows in the description: " + description);
        }
    }
    if (count == 1 || chosen == kProductAdapter)
        return chosen;
    KYV_LOG(LOG_WARN, "Found " + std::to_string(count) + " tap adapters");
    return {};
}

void VTVPNConn::fixTapDnsFlags()
{
    KYV_LOG(LOG_INFO, "Ensuring tap adapter RegisterThisConnectionAddress is false");
    const std::string command = std::string("powershell.exe -NonInteractive Get-NetAdapter -Name '") + kProductAdapter + "' | Set-DNSClient -RegisterThisConnectionsAddress $False";
    KYV_LOG(LOG_DEBUG, "fixTapDnsFlags: Running command: " + command);
    std::string output;
    std::string errors;
    // The exit code and both outputs are only logged, so a failure here does not stop the caller.
    const int64_t code = VTProcess::runProcess(command, &output, &errors, u"", kPowershellReadLimitNs, kPowershellWaitLimitNs);
    if (!output.empty())
        KYV_LOG(LOG_WARN, "powershell command output is " + output);
    if (!errors.empty())
        KYV_LOG(LOG_WARN, "powershell command errors: " + errors);
    if (code != 0)
        KYV_LOG(LOG_WARN, "powershell Exit code is " + std::to_string(code));
}

// Each run fills a process record of its own: the launch and the log
// monitor may toggle at the same time.
bool VTVPNConn::runTapCommand(const std::string& name, const char* state)
{
    const std::string command = "netsh interface set interface name = \"" + name + "\" admin=" + state;
    VTProcess::ProcessInformation info;
    if (VTProcess::startProcess(command, info) != 0)
        return false;
    const auto limit = static_cast<int64_t>(m_ovpnRepairTimings.tapCommandLimit.count());
    // A netsh that overruns the limit is killed, and the result is still true: false means only
    // that the process could not be started. Whether the adapter really changed is for the caller
    // to find out.
    if (info.hProcess.wait(limit) != Process::kWaitObject0) {
        KYV_LOG(LOG_WARN, std::string("VPN: ") + state + " tap adapter process isn't responding. Trying to kill it with force...");
        if (!info.hProcess.terminate(0))
            KYV_LOG(LOG_ERROR, std::string("TerminateProcess failed to terminate ") + state + " tap adapter process");
    }
    return true;
}

void VTVPNConn::toggleTapAdapter()
{
    const std::string name = VTNetworking::getTapAdapterName();
    // A double quote would end the quoted name of the netsh command.
    if (name.empty() || name.find('"') != std::string::npos) {
        KYV_LOG(LOG_WARN, "No or multiple tap adapters found, skipping toggle");
        return;
    }
    if (!runTapCommand(name, "disable")) {
        KYV_LOG(LOG_WARN, "Unable to execute disable tap adapter command");
        return;
    }
    KYV_LOG(LOG_INFO, "Done disabling tap adapter");
    // The disable may still be taking effect after netsh ends, so the adapter is polled until it
    // is seen down. A failed query counts as not down yet. With kDownWaits at 100 there are at
    // most 101 checks and 100 pauses; after that the adapter is enabled anyway, so that it is not
    // left disabled.
    for (int waits = 0;; ++waits) {
        bool failed = false;
        const bool notDown = VTNetworking::isAdapterNotDown(name, failed);
        if (!notDown && !failed)
            break;
        if (waits >= kDownWaits) {
            if (failed)
                KYV_LOG(LOG_INFO, "An error occured waiting for adapter to become disabled");
            break;
        }
        std::this_thread::sleep_for(m_ovpnRepairTimings.tapDownPoll);
        KYV_LOG(LOG_INFO, "Waiting for adapter to become disabled");
    }
    if (!runTapCommand(name, "enable")) {
        KYV_LOG(LOG_WARN, "Unable to execute enable tap adapter command");
        return;
    }
    KYV_LOG(LOG_INFO, "Done enabling tap adapter");
}

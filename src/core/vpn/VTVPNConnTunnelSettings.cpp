// What belongs to the tunnel beside its routes: the adapters' DNS suffix,
// SMB client multichannel and the tunnel network's category.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/VTUtil.h"

#include <cctype>

namespace {

// Sets the DNS suffix of the product's adapters and SMB multichannel through PowerShell, and the
// current tunnel's network category through the network list manager. The SMB methods share
// m_bSmbMultichannelDisabled: setSmbMultichannelForVpn must run before restoreSmbMultichannel,
// which acts only if that call found the feature on. The suffix and the category keep no such
// state and can be set on their own. PowerShell failures are logged and not passed on.
constexpr int64_t kPowershellReadLimitNs = 15000 * VTProcess::kNanosPerSecond;
constexpr int64_t kPowershellWaitLimitNs = 30 * VTProcess::kNanosPerSecond;

int64_t runPowershell(const std::string& command, std::string& output, std::string& errors)
{
    return VTProcess::runProcess(command, &output, &errors, u"", kPowershellReadLimitNs, kPowershellWaitLimitNs);
}

// Letters, digits, hyphens and dots only: the suffix goes between single
// quotes of a PowerShell command.
bool isSafeSuffix(const std::string& suffix)
{
    // Unsigned char because isalnum is undefined for negative values. A single quote, blank or
    // semicolon is refused; an empty suffix passes, since the loop has nothing to check.
    for (unsigned char c : suffix) {
        if (!std::isalnum(c) && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The names must match the adapters' aliases in Windows and those in updateDeviceDnsSuffix. Null
// for another type makes setNetConnectionProfile give up.
const char* aliasFor(VpnType type)
{
    switch (type) {
    case VpnType::WireGuard:
        return "KYVTramvex";
    case VpnType::OpenVpn:
        return "KYV Adapter";
    case VpnType::IPsec:
        return "KYV Connection";
    default:
        return nullptr;
    }
}

} // namespace

void VTVPNConn::updateDeviceDnsSuffix(const std::string& suffix)
{
    if (!isSafeSuffix(suffix)) {
        KYV_LOG(LOG_ERROR, "updateDeviceDnsSuffix: refusing dns suffix with characters other than letters, digits, hyphens and dots: " + suffix);
        return;
    }
    static const struct {
        const char* message;
        const char* alias;
        const char* middle;
    } kAdapters[] = {
        {"updateDeviceDnsSuffix: Setting dns suffix on Tramvex adapter to ", "KYVTramvex", "' -ConnectionSpecificSuffix  '"},
        {"updateDeviceDnsSuffix: Setting dns suffix on OpenVPN adapter to ", "KYV Adapter", "' -ConnectionSpecificSuffix  '"},
        {"updateDeviceDnsSuffix: Setting dns suffix on ipsec connection to ", "KYV Connection", "' -ConnectionSpecificSuffix '"},
    };
    // All three adapters are set, whatever the current connection type. A failure at one, such as
    // an adapter that does not exist, is logged and the next is still tried. For the suffix
    // corp.example each command ends in 'corp.example'.
    for (const auto& adapter : kAdapters) {
        KYV_LOG(LOG_INFO, adapter.message + suffix);
        const std::string command = std::string("powershell.exe -NonInteractive Set-DNSClient -InterfaceAlias '") + adapter.alias + adapter.middle + suffix + "'";
        KYV_LOG(LOG_DEBUG, "updateDeviceDnsSuffix: Running command: " + command);
        std::string output;
        std::string errors;
        const int64_t exitCode = runPowershell(command, output, errors);
        if (!output.empty())
            KYV_LOG(LOG_WARN, "updateDeviceDnsSuffix: powershell command output is " + output);
        if (!errors.empty())
            KYV_LOG(LOG_WARN, "updateDeviceDnsSuffix: powershell command errors: " + errors);
        if (exitCode != 0)
            KYV_LOG(LOG_WARN, "updateDeviceDnsSuffix: powershell Exit code is " + std::to_string(exitCode));
    }
}

void VTVPNConn::setSmbMultichannel(bool enable)
{
    const std::string command = std::string("powershell.exe -NonInteractive Set-SmbClientConfiguration -Force -EnableMultiChannel ") + (enable ? "$True" : "$False");
    KYV_LOG(LOG_DEBUG, "setSmbMultichannel: Running command: " + command);
    std::string output;
    std::string errors;
    const int64_t exitCode = runPowershell(command, output, errors);
    KYV_LOG(LOG_DEBUG, "setSmbMultichannel: " + command + " : " + std::to_string(exitCode) + " errors: " + errors + " output: " + output);
}

// Turns multichannel off and remembers that it was on. The flag is cleared first, so a query that
// fails or prints False leaves nothing to restore. Call it once per tunnel: a second call before
// the restore would read False and forget the first.
void VTVPNConn::setSmbMultichannelForVpn()
{
    m_bSmbMultichannelDisabled = false;
    const std::string command = "powershell.exe -NonInteractive Get-SmbClientConfiguration | Select -expand EnableMultiChannel";
    KYV_LOG(LOG_DEBUG, "setSmbMultichannelForVpn: Running command: " + command);
    std::string output;
    std::string errors;
    const int64_t exitCode = runPowershell(command, output, errors);
    KYV_LOG(LOG_DEBUG, "setSmbMultichannelForVpn: " + command + " : " + std::to_string(exitCode) + " errors: " + errors + " output: " + output);
    if (output.find("True") != std::string::npos) {
        m_bSmbMultichannelDisabled = true;
        setSmbMultichannel(false);
    }
}

// The flag is not cleared here; the next setSmbMultichannelForVpn does that.
void VTVPNConn::restoreSmbMultichannel()
{
    if (m_bSmbMultichannelDisabled)
        setSmbMultichannel(true);
}

void VTVPNConn::setNetConnectionProfile()
{
    const char* alias = aliasFor(m_connectionType);
    if (!alias) {
        KYV_LOG(LOG_ERROR, "setNetConnectionProfile called, but current connection type is unknown, returning");
        return;
    }
    const bool domain = VTUtil::isDomainJoined();
    // The call stands first in the condition, so it runs in either case. A machine outside a
    // domain is done after this one try; a domain member whose domain setting failed gets a second
    // try as private.
    if (NetworkListManager::SetNetworkConnectionProfile(m_networkList.get(), alias, domain) || !domain)
        return;
    KYV_LOG(LOG_INFO, "Failed to set profile to domain, trying Private instead");
    NetworkListManager::SetNetworkConnectionProfile(m_networkList.get(), alias, false);
}

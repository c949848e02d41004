// The IPsec back end's phone-book entry: creating it for a gateway, the
// phone-book fix, finding its live connection, hanging it up and removing
// it with the network profiles it leaves behind.
#include "core/server/VTServer.h"
#include "core/vpn/COMManagedManager.h"
#include "core/vpn/IpsecLimits.h"
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "corelib/VTString.h"
#include "platform/dll/SystemLibraries.h"
#include "platform/host/WinPath.h"
#include "platform/ras/Ras.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

using kyv::platform::Ras;
using kyv::platform::RasConnection;
using kyv::platform::RasDevice;
using kyv::platform::RasEntry;

namespace {

// Manages the phone-book entry that the dial uses, from creation to removal. createVPNConnection
// picks an IKEv2 device, fills a RasEntry, stores it, tightens its cipher settings and then
// patches the phone-book file. removeVPNConnection works in reverse: it hangs up through
// disconnectFromIPSec, deletes the entry and clears its network profiles from the registry. The
// handle in m_hRasConn ties the steps together: hasIPSecConnection finds it, the hang-up uses it,
// and it is zeroed once the connection has been dealt with.
constexpr const char* kEntryName = "KYV Connection";
// Ends in a backslash so that a profile's subkey name can be appended directly.
constexpr const char* kNetworkProfiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\";
// Addresses the entry by name, so it can only run after the entry has been stored.
constexpr const char* kIpsecConfigCommand =
    "powershell.exe -NonInteractive Set-VpnConnectionIPsecConfiguration -ConnectionName 'KYV Connection' "
    "-AuthenticationTransformConstants GCMAES128 -CipherTransformConstants GCMAES128 -EncryptionMethod AES128 "
    "-IntegrityCheckMethod SHA256 -PfsGroup PFS2048 -DHGroup Group14 -Force";
// The tunnel's own DNS address, which the entry must not use: the resolver
// behind it is reached at the public address instead.
constexpr const char* kTunnelDns = "192.0.0.1";
constexpr const char* kTunnelDnsReplacement = "203.0.113.1";

constexpr uint32_t kFramingPpp = 1;
constexpr uint32_t kOptions = 0x1004;
constexpr uint32_t kTypeVpn = 2;
constexpr uint32_t kIkev2Only = 7;
constexpr uint32_t kNetProtocols = 0xC;
constexpr uint32_t kEncryptionOptional = 3;
constexpr uint32_t kOptions2 = 0x442058;
constexpr uint32_t kExplicitMetrics = 0x30000;
// Applied to IPv4 and IPv6 alike, and only together with the kExplicitMetrics bits in options2.
constexpr uint32_t kExplicitMetric = 5;
constexpr size_t kMaxPhoneNumber = 128;
constexpr size_t kMaxDeviceName = 128;
constexpr size_t kMaxDnsSuffix = 255;

std::string lower(std::string text)
{
    // The unsigned char parameter matters: passing a negative char to std::tolower is undefined
    // behaviour.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A dotted IPv4 address other than 0.0.0.0, as inet_addr takes it.
bool usableAddress(const std::string& text)
{
    const in_addr_t address = inet_addr(text.c_str());
    // INADDR_NONE is inet_addr's error value and also the broadcast address, so both are refused.
    return address != INADDR_NONE && address != 0;
}

// Returns nothing on purpose of its callers' flow: a step that fails shows up in the log and the
// work goes on.
void runPowershellStep(const std::string& command, const std::string& prefix)
{
    std::string output;
    std::string errors;
    const int64_t exitCode =
        VTProcess::runProcess(command, &output, &errors, u"", VTProcess::kUnlimited, VTProcess::kUnlimited);
    if (!output.empty())
        KYV_LOG(LOG_WARN, prefix + "powershell command output is " + output);
    if (!errors.empty())
        KYV_LOG(LOG_WARN, prefix + "powershell command errors: " + errors);
    if (exitCode != 0)
        KYV_LOG(LOG_WARN, prefix + "powershell Exit code is " + std::to_string(exitCode));
}

// The DNS servers of a policy value (the OpenVPN profile's or the home
// policy's): the value trimmed, the tunnel's own address swapped for the
// public one, and the backup address as the secondary server.
void chooseDns(RasEntry& entry, std::string value, const std::string& backup, const std::string& logPrefix)
{
    // Trimming has to come before the comparison, or a value with a stray space or tab would miss
    // the exact match and keep the tunnel's own address.
    value = VTString::trim(value, " \t");
    // Only the exact address: a neighbour such as 192.0.0.10 is a server of its own.
    if (value == kTunnelDns)
        value = kTunnelDnsReplacement;
    // Called only after an address was accepted, so an entry that gets no server here keeps its
    // default metrics.
    auto useMetrics = [&] {
        entry.options2 |= kExplicitMetrics;
        entry.ipv4InterfaceMetric = kExplicitMetric;
        entry.ipv6InterfaceMetric = kExplicitMetric;
    };
    if (!backup.empty()) {
        KYV_LOG(LOG_INFO, "dnsBackupIP set, using as secondary dns server");
        // Judged independently of the main value: a good backup is stored even when the main
        // address turns out to be unusable.
        if (usableAddress(backup)) {
            entry.dnsAlt = backup;
            useMetrics();
        }
    }
    KYV_LOG(LOG_INFO, logPrefix + value);
    // Text that is not an address leaves entry.dns at its default instead of failing the whole
    // entry.
    if (usableAddress(value)) {
        entry.dns = value;
        useMetrics();
    }
}

} // namespace

// Returns true as soon as the entry is stored, even if the cipher settings or the file patch fail
// afterwards. On false the state is still connecting, and the caller has to reset it, as
// tryIPSecServer does.
bool VTVPNConn::createVPNConnection(std::string server)
{
    // Also wakes the statistics thread, which treats connecting as active.
    announceIpsecState(VpnConnecting);
    m_connectedCond.set(0);

    // Only System32 is searched, so a planted rasapi32.dll elsewhere is never loaded.
    if (!kyv::platform::SystemLibraries::LoadLibraryExW(u"rasapi32.dll", nullptr,
                                                        kyv::platform::SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        KYV_LOG(LOG_WARN, "Unable to load rasapi.dll, using openvpn as fallback");
        return false;
    }

    uint32_t bytes = 0;
    uint32_t count = 0;
    uint32_t status = Ras::enumDevices(nullptr, bytes, count);
    // The first call passes no buffer and only asks for the size, so "buffer too small" is the
    // good answer here. Anything else means there is nothing to list or the query failed.
    if (status != Ras::kBufferTooSmall) {
        KYV_LOG(LOG_INFO, count != 0 ? "The operation failed to acquire the buffer size." : "There were no RAS devices found.");
        return false;
    }

    bool result = false;
    std::vector<RasDevice> devices;
    status = Ras::enumDevices(&devices, bytes, count);
    // Points into the devices vector, which must not be changed while the entry is being filled.
    const RasDevice* chosen = nullptr;
    if (status != 0) {
        KYV_LOG(LOG_WARN, "Unable to enumerate ras devices to find device for ipsec tunnel");
    } else {
        for (const auto& device : devices) {
            const std::string name = lower(device.name);
            // Both tests ignore case and look for a part of the text, so a device named "WAN
            // Miniport (IKEv2)" of type "VPN" matches. The first match wins.
            if (lower(device.type).find("vpn") != std::string::npos && name.find("ikev2") != std::string::npos) {
                KYV_LOG(LOG_INFO, "Found ikev2 device with name " + name);
                chosen = &device;
                break;
            }
        }
        if (!chosen)
            KYV_LOG(LOG_WARN, "Unable to find device to use for ipsec tunnel");
    }

    if (chosen) {
        uint32_t entrySize = 0;
        status = Ras::getEntryProperties("", nullptr, entrySize);
        if (status != Ras::kBufferTooSmall) {
            KYV_LOG(LOG_INFO, "RasGetEntryPropertiesA failed to give us a RASENTRY size, got error: " + std::to_string(status) + " Using sizeof(RASENTRY) instead");
            entrySize = Ras::kEntrySize;
        }
        KYV_LOG(LOG_DEBUG, "RASENTRY size is " + std::to_string(entrySize));

        RasEntry entry;
        // The gateway's host goes into the phone number field, cut to the field's limit rather
        // than rejected; readIpsecEntryServer reads it back from there.
        entry.phoneNumber = server.substr(0, kMaxPhoneNumber);
        KYV_LOG(LOG_INFO, "Set entry localPhoneNumber to " + server);
        entry.deviceName = chosen->name.substr(0, kMaxDeviceName);
        KYV_LOG(LOG_INFO, "Set device name to " + chosen->name);
        entry.deviceType = "vpn";
        KYV_LOG(LOG_INFO, "Set device type to " + chosen->type);
        entry.framingProtocol = kFramingPpp;
        entry.options = kOptions;
        entry.type = kTypeVpn;
        // Fits the device chosen above: IKEv2 is the one protocol tried, so a refusal surfaces as
        // a failed dial rather than a switch to another tunnel type.
        entry.vpnStrategy = kIkev2Only;
        entry.netProtocols = kNetProtocols;
        entry.encryptionType = kEncryptionOptional;
        // RAS does not redial by itself. A failed dial goes straight back to the caller, which
        // decides what to try next.
        entry.redialCount = 0;
        entry.redialPause = 0;
        entry.options2 = kOptions2;

        std::string profileDns;
        std::string dnsIp;
        std::string dnsBackupIp;
        std::string dnsSuffix;
        {
            // The settings are copied in one go, so they belong together, and the lock is not held
            // during the slow calls that follow.
            std::lock_guard lock(m_settingsMutex);
            dnsIp = m_dnsIp;
            dnsBackupIp = m_dnsBackupIp;
            dnsSuffix = m_dnsSuffix;
            profileDns = m_ovpnProfileDns;
        }
        // The sources rank: local servers first, then the profile's value, then the home policy's.
        // The choice is made by the flag, so an empty local list leaves the entry without servers
        // and does not fall through to the others.
        if (m_bUseLocalDns) {
            KYV_LOG(LOG_INFO, "Using local dns");
            const auto local = VTNetworking::getPrimaryInterfaceDNSServers();
            if (!local.empty()) {
                KYV_LOG(LOG_DEBUG, "Using " + local[0] + " as primary dns server");
                // Local servers are taken as they are, without the address swap and without the
                // explicit metrics that chooseDns applies.
                if (usableAddress(local[0]))
                    entry.dns = local[0];
            }
            if (local.size() > 1) {
                KYV_LOG(LOG_DEBUG, "Using " + local[1] + " as secondary dns server");
                if (usableAddress(local[1]))
                    entry.dnsAlt = local[1];
            }
        } else if (!profileDns.empty()) {
            chooseDns(entry, profileDns, dnsBackupIp, "Using DNS entry from .ovpn file: ");
        } else if (!dnsIp.empty()) {
            chooseDns(entry, dnsIp, dnsBackupIp, "Using dnsIP from home api response");
        }
        if (!dnsSuffix.empty())
            entry.dnsSuffix = dnsSuffix.substr(0, kMaxDnsSuffix);

        // Creates the entry, or overwrites one of the same name left by an earlier attempt.
        status = Ras::setEntryProperties(kEntryName, entry);
        if (status != 0) {
            KYV_LOG(LOG_WARN, "Unable to create phone book entry for ipsec connection, error: " + std::to_string(status));
        } else {
            // Both configuration steps change an existing entry, so they come after it was stored.
            // Neither decides the result.
            COMManagedManager manager;
            if (!manager.configureIpsec())
                KYV_LOG(LOG_WARN, "Failed to set ipsec connection parameters, continuing");
            KYV_LOG(LOG_INFO, "createVPNConnection: updating IPSec params to be FIPS-140 compliant");
            runPowershellStep(kIpsecConfigCommand, "createVPNConnection: Set-VpnConnectionIPsecConfiguration: ");
            result = true;
        }
    }
    // Reached even when no device was found or the entry could not be stored; only the early
    // returns above skip it.
    fixPbkDnsFlags();
    return result;
}

// Makes sure the entry's section has IpDnsFlags=0. The file is read whole, edited as a list of
// lines and swapped in by a rename, and a file that already has the value is left untouched.
void VTVPNConn::fixPbkDnsFlags()
{
    namespace fs = std::filesystem;
    const fs::path file = kyv::platform::WinPath::toHost(Ras::kPhoneBook);
    const std::string header = std::string("[") + kEntryName + "]";
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        KYV_LOG(LOG_INFO, "pbk file doesn't exist, writing our tweaks to new file");
        std::error_code error;
        // Creates the missing directories first, since opening a file for writing does not. An
        // error here is not reported separately.
        fs::create_directories(file.parent_path(), error);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << header << "\r\n"
            << "IpDnsFlags=0\r\n";
        return;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    in.close();
    std::string text = whole.str();
    // Text mode: CR LF is a line break.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::vector<std::string> lines = VTString::split(text, "\n");

    bool inSection = false;
    bool replaced = false;
    for (auto& line : lines) {
        // Tracks whether the current line belongs to our section. Other entries have an IpDnsFlags
        // line of their own, which must stay as it is.
        if (line.find(header) != std::string::npos) {
            inSection = true;
        } else if (inSection && line.starts_with("[")) {
            // The next bracketed header ends our section.
            inSection = false;
        } else if (inSection && line.find("IpDnsFlags") != std::string::npos) {
            if (line.find("IpDnsFlags=0") != std::string::npos) {
                KYV_LOG(LOG_INFO, "Found pbk IpDnsFlags=0, already set.");
                return;
            }
            // Replaces the whole line, so IpDnsFlags=1 becomes IpDnsFlags=0 and the line keeps its
            // place.
            line = "IpDnsFlags=0";
            replaced = true;
        }
    }
    // No flag line was met inside the section, so a header and the flag are added at the end.
    if (!replaced) {
        lines.push_back(header);
        lines.push_back("IpDnsFlags=0");
    }

    // Every user's entries live in this file: it is replaced whole by a
    // complete copy, never truncated and rewritten in place.
    const fs::path temporary = file.string() + ".kyv-" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The break goes before each line but the first, so two lines "a" and "b" become a, CR LF,
        // b, with nothing after the last.
        for (size_t i = 0; i < lines.size(); ++i)
            out << (i ? "\r\n" : "") << lines[i];
        // Buffered data may fail only when it is really written, so the flush must come before the
        // stream is tested; otherwise a full disk could pass unnoticed.
        out.flush();
        if (!out) {
            KYV_LOG(LOG_WARN, "fixPbkDnsFlags: unable to write " + kyv::platform::WinPath::toWindows(temporary));
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return;
        }
    }
    std::error_code error;
    // The temporary file sits in the same directory, so the rename stays within one file system
    // and readers see either the old book or the new one. The process id in its name keeps two
    // processes from writing the same copy.
    fs::rename(temporary, file, error);
    if (error) {
        KYV_LOG(LOG_WARN, "fixPbkDnsFlags: unable to replace the phone book: " + error.message());
        // The old phone book is still in place; only the copy is removed.
        fs::remove(temporary, error);
        return;
    }
    KYV_LOG(LOG_INFO, "Succesfully modified pbk file");
}

// More than a test: on a match it stores the live handle in m_hRasConn. Without a match the old
// value stays, so callers must go by the result and not by the handle. The callers among the dial
// code hold rasMutex around it.
bool VTVPNConn::hasIPSecConnection()
{
    uint32_t bytes = 0;
    uint32_t count = 0;
    // The same size query as for devices. With no connections there is nothing to size, so the
    // answer differs and the function reports none.
    if (Ras::enumConnections(nullptr, bytes, count) != Ras::kBufferTooSmall)
        return false;
    std::vector<RasConnection> connections;
    if (Ras::enumConnections(&connections, bytes, count) != 0)
        return false;
    bool found = false;
    for (const auto& connection : connections) {
        KYV_LOG(LOG_DEBUG, "Found RAS connection with name: " + connection.entryName);
        // A partial match is enough, and the loop does not stop at the first: if several match,
        // the last one's handle is kept.
        if (connection.entryName.find(kEntryName) != std::string::npos) {
            m_hRasConn = connection.handle;
            found = true;
        }
    }
    return found;
}

// Returns the RAS status, with 0 for success. The address is cleared first, so a failed read never
// leaves the caller with an old server.
int VTVPNConn::readIpsecEntryServer(std::string& address)
{
    address.clear();
    RasEntry entry;
    uint32_t bytes = Ras::kEntrySize;
    const uint32_t status = Ras::getEntryProperties(kEntryName, &entry, bytes);
    if (status == 0)
        address = entry.phoneNumber;
    return static_cast<int>(status);
}

void VTVPNConn::removeVPNConnection(bool notify)
{
    // Only one removal runs at a time. A second caller returns at once without waiting, so for
    // that caller the entry may still exist on return.
    if (m_bRemovingIpsecEntry.exchange(true))
        return;
    m_bNeedsReboot = false;
    // The hang-up comes before the deletion, so the entry is not pulled away from under a live
    // connection.
    disconnectFromIPSec(notify);
    if (m_bNoWinVpnCleanup || m_bIsWindowsServer) {
        // This early exit keeps the entry, but it must still release the guard, or all later
        // removals would return at the top.
        m_bRemovingIpsecEntry = false;
        return;
    }
    const uint32_t status = Ras::deleteEntry(kEntryName);
    // Only logged, because the network profiles below need clearing even if the entry was already
    // gone.
    if (status != 0)
        KYV_LOG(LOG_WARN, "Error deleting vpn connection entry, error is " + std::to_string(status));

    for (const auto& profile : VTSettings::getSubkeys(kNetworkProfiles)) {
        const std::string path = std::string(kNetworkProfiles) + profile;
        KYV_LOG(LOG_TRACE, "Checking network profile at path " + path);
        // A name that cannot be read comes back as an error text, which matches neither.
        const std::string name = VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, path, "profileName");
        // Windows may add a number to a profile's name, as in "KYV Connection 2", and a partial
        // match catches those as well.
        if (name.find(kEntryName) != std::string::npos || name.find("Velto Cloud") != std::string::npos) {
            KYV_LOG(LOG_DEBUG, "Found network profile " + path);
            VTSettings::deleteRegistryKey(kNetworkProfiles, profile);
        }
    }
    m_bRemovingIpsecEntry = false;
}

// Runs the hang-up on a thread of its own because that call may never return. The shared pointer
// keeps the signal alive if the waiting side has already given up on it.
void VTVPNConn::rasHangUpWorker(VTVPNConn* connection, std::shared_ptr<Conditional> done)
{
    try {
        const uint64_t handle = connection->m_hRasConn;
        if (handle) {
            const uint32_t result = Ras::hangUp(handle);
            KYV_LOG(LOG_INFO, "RasHangUp returned " + std::to_string(result));
        }
        // Set also when there was no handle, since then nothing is left to hang up. After an
        // exception it stays unset, and the waiting side treats that as a timeout.
        done->set(1);
    } catch (const std::exception&) {
        KYV_LOG(LOG_ERROR, "Exception thrown from RasHangUp call, user needs to update windows.");
    }
}

void VTVPNConn::disconnectFromIPSec(bool notify)
{
    KYV_LOG(LOG_INFO, "disconnectFromIPSec called");
    // Done before looking for a connection, so routes left without one are removed as well.
    manuallyRemoveRoutes();
    // The search runs only when no handle is held, and a match fills in the handle that the loop
    // needs.
    if (m_hRasConn || hasIPSecConnection()) {
        const IpsecLimits limits = IpsecLimits::current();
        // The hang-up triggers a disconnect notification of its own. With the flag set the
        // callback ignores it and does not start a second removal; connectToIPSec clears the flag
        // for the next dial.
        m_bIgnoreRasCallback = true;
        const auto start = std::chrono::steady_clock::now();
        auto lastPassEnd = start;
        bool gone = false;
        // The time is taken only at the end of a pass, so a pass that has begun is never cut
        // short. With a limit of 30 seconds, a pass ending at 29 seconds is followed by one more.
        while (m_hRasConn && !gone && lastPassEnd - start < limits.hangUpGiveUp) {
            KYV_LOG(LOG_DEBUG, "Getting ras connection status before rasHangUp");
            int state = 0;
            // If the handle is already invalid the hang-up is skipped, and the polling below
            // confirms that it is gone.
            if (Ras::getConnectStatus(m_hRasConn, state) != Ras::kInvalidHandle) {
                KYV_LOG(LOG_DEBUG, "Telling ras to hang up");
                auto done = std::make_shared<Conditional>();
                std::thread worker(&VTVPNConn::rasHangUpWorker, this, done);
                if (!done->waitFor(static_cast<int32_t>(limits.hangUpWait.count()), 1)) {
                    // The worker may never come back; it is left to end by itself.
                    worker.detach();
                    // A stuck hang-up after start-up ends the whole core, from a separate thread
                    // so that this call can return. Before start-up is complete, only IPsec is
                    // switched off.
                    if (m_bInitialized) {
                        KYV_LOG(LOG_ERROR, "RasHangUp didn't return within 10 seconds so quitting core now.");
                        std::thread([] { VTServer::cleanup(0); }).detach();
                    } else {
                        m_bIpsecDisabled = true;
                    }
                    // Leaves without touching the handle or the state and without a notification.
                    return;
                }
                worker.join();
            }
            // A hang-up finishes after the call returns, so the status is polled until the handle
            // turns invalid. At 10 ms a poll, for example, 100 polls would give one pass about a
            // second.
            for (int poll = 0; poll < 100; ++poll) {
                KYV_LOG(LOG_DEBUG, "Getting ras connection status after rasHangUp");
                const uint32_t status = Ras::getConnectStatus(m_hRasConn, state);
                if (status == Ras::kInvalidHandle) {
                    gone = true;
                    break;
                }
                if (status != 0) {
                    KYV_LOG(LOG_DEBUG, "RasGetConnectStatus got exit code" + std::to_string(status));
                    std::this_thread::sleep_for(limits.statusPoll);
                    continue;
                }
                KYV_LOG(LOG_DEBUG, "Got ras connect status of " + std::to_string(state));
                std::this_thread::sleep_for(limits.statusPoll);
                if (state == Ras::kStateDisconnected) {
                    KYV_LOG(LOG_DEBUG, "Ras state is disconnecting, breaking");
                    // Disconnected ends only this pass. The handle is still valid, so the outer
                    // loop hangs up again until it turns invalid or time runs out.
                    break;
                }
            }
            lastPassEnd = std::chrono::steady_clock::now();
        }
        // The last resort when hanging up took too long: the adapter itself is disabled by name.
        if (lastPassEnd - start >= limits.hangUpGiveUp) {
            const std::string output =
                VTProcess::runCommand(std::string("netsh interface set interface name = \"") + kEntryName + "\" admin=disable");
            KYV_LOG(LOG_WARN, std::string("RasHangUp took more than 30 seconds, so disabling ") + kEntryName + " and switching to openvpn, netsh output: " + output);
        }
        // Cleared even if RAS did not let go, because connectToIPSec takes a held handle for a
        // working connection and would not dial.
        m_hRasConn = 0;
    }
    m_ipsecState = VpnDisconnected;
    m_connectedCond.set(0);
    if (notify) {
        KYV_LOG(LOG_INFO, "Ras connection handle is invalid, notifying disconnected");
        // The parameter hides the method of the same name, so the call needs this->.
        this->notify(0, VpnDisconnected);
    } else {
        KYV_LOG(LOG_INFO, "Ras is now disconnected, but not notifying because notify is false (because we will be trying again)");
    }
}

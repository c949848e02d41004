#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// One remote-access device, as RasEnumDevices lists it.
struct RasDevice {
    std::string type; // "vpn", "modem", ...
    std::string name; // "WAN Miniport (IKEv2)"
};

// The fields of a phone-book entry that the remote-access API reads and
// writes (RASENTRY); addresses are dotted texts, "0.0.0.0" for none.
struct RasEntry {
    std::string phoneNumber;
    std::string deviceName;
    std::string deviceType;
    uint32_t framingProtocol = 0;
    uint32_t options = 0;
    uint32_t type = 0;
    uint32_t vpnStrategy = 0;
    uint32_t netProtocols = 0;
    uint32_t encryptionType = 0;
    uint32_t redialCount = 0;
    uint32_t redialPause = 0;
    uint32_t options2 = 0;
    std::string dns = "0.0.0.0";
    std::string dnsAlt = "0.0.0.0";
    uint32_t ipv4InterfaceMetric = 0;
    uint32_t ipv6InterfaceMetric = 0;
    std::string dnsSuffix;
};

// One active remote-access connection (RASCONN).
struct RasConnection {
    uint64_t handle = 0;
    std::string entryName;
    std::string deviceType;
    std::string deviceName;
};

// The remote-access API (rasapi32) over the simulated host, for the
// all-users phone book. The phone book is the real text file Windows keeps
// (one section per entry); devices and connections live in the host state.
// A connection brings up its interface in the IP Helper (PPP, type 23, named
// and described as the entry) and its hang-up takes it down. Results are the
// Win32/RAS codes; the size protocol of the enumerations is Windows': a
// buffer too small (or none) answers 603 with the bytes needed.
class Ras {
public:
    static constexpr const char* kPhoneBook = "c:\\ProgramData\\Microsoft\\Network\\Connections\\pbk\\rasphone.pbk";
    // The structure sizes this host's remote-access API reports.
    static constexpr uint32_t kDeviceInfoSize = 152;
    static constexpr uint32_t kEntrySize = 6940;
    static constexpr uint32_t kConnectionSize = 1448;

    static constexpr uint32_t kInvalidHandle = 6;
    static constexpr uint32_t kBufferTooSmall = 603;
    static constexpr uint32_t kCannotFindPhonebookEntry = 623;
    static constexpr uint32_t kNoConnection = 668;

    static constexpr int kStateConnected = 0x2000;
    static constexpr int kStateDisconnected = 0x2001;

    // devices null asks for the size; bytes is the buffer's size in, the
    // size used (or needed) out.
    static uint32_t enumDevices(std::vector<RasDevice>* devices, uint32_t& bytes, uint32_t& count);
    // An empty name or no entry asks for the entry size.
    static uint32_t getEntryProperties(const std::string& name, RasEntry* entry, uint32_t& bytes);
    // Writes the entry's section anew (an entry of the same name is replaced).
    static uint32_t setEntryProperties(const std::string& name, const RasEntry& entry);
    static uint32_t deleteEntry(const std::string& name);
    // An empty connection list is success with a count of 0.
    static uint32_t enumConnections(std::vector<RasConnection>* connections, uint32_t& bytes, uint32_t& count);
    static uint32_t getConnectStatus(uint64_t handle, int& state);
    static uint32_t hangUp(uint64_t handle);
    // The system's text of a remote-access code.
    static std::string errorString(uint32_t code);
    // The IPsec parameters set on an entry (Set-VpnConnectionIPsecConfiguration),
    // as "Name=Value" words; false when the entry does not exist.
    static bool setIpsecConfiguration(const std::string& name, const std::string& parameters);
    static std::optional<std::string> ipsecConfiguration(const std::string& name);

    // Simulator controls (kyvsim ras ...).
    static void addDevice(const RasDevice& device);
    static std::vector<RasDevice> devices();
    // A connected connection of an entry with the tunnel's address; its handle.
    static uint64_t addConnection(const std::string& entryName, const std::string& address);
    static std::vector<RasConnection> connections();
    // The connection ends from the far side: gone, its interface down.
    static bool drop(uint64_t handle);
};

} // namespace kyv::platform

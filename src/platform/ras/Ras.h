#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    static constexpr uint32_t kDialAlreadyInProgress = 756;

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
    // The state of a connection and the error its dial ended in.
    static uint32_t getConnectStatus(uint64_t handle, int& state, uint32_t& error);
    static uint32_t getConnectStatus(uint64_t handle, int& state)
    {
        uint32_t error = 0;
        return getConnectStatus(handle, state, error);
    }
    // As the host's hang-up is scripted: at once, after a delay, or never.
    static uint32_t hangUp(uint64_t handle);

    // RasDialA with a RasDialFunc notifier: the connection's handle comes back
    // at once and the dial runs on a thread of this process, one notification
    // per scripted step. A second dial of an entry while it has a connection
    // answers 756. After a hang-up the connection's notifications stop.
    using Notifier = void (*)(unsigned message, int state, uint32_t error);
    // RasSetEntryDialParams with the entry's name alone (no credentials),
    // the stored password kept: 623 when the entry does not exist.
    static uint32_t setEntryDialParams(const std::string& name);
    static uint32_t dial(const std::string& name, Notifier notifier, uint64_t& handle);

    struct Statistics {
        uint64_t bytesReceived = 0;
        uint64_t bytesTransmitted = 0;
    };
    static uint32_t getConnectionStatistics(uint64_t handle, Statistics& statistics);

    // RasConnectionNotification for the disconnection of any connection: an
    // auto-reset event set whenever a connection of the host ends.
    class DisconnectionEvent {
    public:
        DisconnectionEvent();
        // True when a connection ended since the last wait that said so;
        // the wait also gives up (false) as soon as stop answers true.
        bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});

    private:
        uint64_t m_seen;
    };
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

    // The dial script: the steps in order. A state step waits its delay and
    // notifies the state with the error; Connected with no error brings the
    // interface up. A stall step ends the notifications; a drop step ends
    // the connection after its delay.
    struct Step {
        enum class Kind { State,
                          Stall,
                          Drop };
        Kind kind = Kind::State;
        int state = 0;
        uint32_t error = 0;
        uint32_t delayMs = 0;
    };
    static void setScript(const std::vector<Step>& steps, const std::string& address);
    // "3 0 10, 5 0 10, 8192 0 10" style text: STATE ERROR DELAY, "stall", "drop DELAY".
    static std::optional<std::vector<Step>> parseScript(const std::string& text);
    // Hang-up timing: -1 never returns, otherwise the delay in milliseconds.
    static void setHangUpDelay(int64_t delayMs);
    // A hang-up that returns success but leaves the connection up.
    static void setHangUpKeepsConnection(bool keep);
    static void setStatistics(const Statistics& statistics);
};

} // namespace kyv::platform

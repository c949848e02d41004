#include "platform/ras/Ras.h"

#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS ras_devices(position INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ras_connections(handle INTEGER PRIMARY KEY AUTOINCREMENT, entry TEXT NOT NULL,
  device_type TEXT NOT NULL, device_name TEXT NOT NULL, if_index INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ras_ipsec(entry TEXT PRIMARY KEY COLLATE NOCASE, parameters TEXT NOT NULL);
)";

const HostState::Tables kTables{"ras", kSchema};

// Handles are pointers on Windows: never 0, never small.
constexpr uint64_t kHandleBase = 0x10000;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

uint32_t number(const std::optional<std::string>& value)
{
    return value ? static_cast<uint32_t>(std::stoul(*value)) : 0;
}

// The phone book's lines without their line ends; none when it is missing.
std::vector<std::string> readPhoneBook()
{
    std::vector<std::string> lines;
    std::ifstream in(WinPath::toHost(Ras::kPhoneBook), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Replaced as a whole, so that a reader never sees half a phone book.
void writePhoneBook(const std::vector<std::string>& lines)
{
    const fs::path file = WinPath::toHost(Ras::kPhoneBook);
    fs::create_directories(file.parent_path());
    const fs::path temporary = file.string() + ".ras-" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& line : lines)
            out << line << "\r\n";
    }
    fs::rename(temporary, file);
}

// The lines [begin, end) of an entry's section, header included; begin is
// lines.size() when there is none.
std::pair<size_t, size_t> section(const std::vector<std::string>& lines, const std::string& name)
{
    const std::string header = lower("[" + name + "]");
    size_t begin = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lower(lines[i]) == header) {
            begin = i;
            break;
        }
    }
    size_t end = begin;
    if (begin < lines.size()) {
        end = begin + 1;
        while (end < lines.size() && !lines[end].starts_with("["))
            ++end;
    }
    return {begin, end};
}

std::vector<std::string> entryLines(const std::string& name, const RasEntry& entry)
{
    return {
        "[" + name + "]",
        "Encoding=1",
        "PBVersion=8",
        "Type=" + std::to_string(entry.type),
        "VpnStrategy=" + std::to_string(entry.vpnStrategy),
        "DataEncryption=" + std::to_string(entry.encryptionType),
        "FramingProtocol=" + std::to_string(entry.framingProtocol),
        "Options=" + std::to_string(entry.options),
        "Options2=" + std::to_string(entry.options2),
        "NetProtocols=" + std::to_string(entry.netProtocols),
        "RedialAttempts=" + std::to_string(entry.redialCount),
        "RedialSeconds=" + std::to_string(entry.redialPause),
        // What Windows itself writes for an entry with its own DNS servers.
        "IpDnsFlags=3",
        "IpDnsAddress=" + entry.dns,
        "IpDns2Address=" + entry.dnsAlt,
        "IpDnsSuffix=" + entry.dnsSuffix,
        "IpInterfaceMetric=" + std::to_string(entry.ipv4InterfaceMetric),
        "Ipv6InterfaceMetric=" + std::to_string(entry.ipv6InterfaceMetric),
        "Device=" + entry.deviceName,
        "DeviceType=" + entry.deviceType,
        "PhoneNumber=" + entry.phoneNumber,
        "",
    };
}

RasEntry parseEntry(const std::vector<std::string>& lines, size_t begin, size_t end)
{
    std::map<std::string, std::string> keys;
    for (size_t i = begin + 1; i < end; ++i) {
        const size_t equals = lines[i].find('=');
        if (equals != std::string::npos)
            keys.emplace(lower(lines[i].substr(0, equals)), lines[i].substr(equals + 1));
    }
    auto text = [&](const char* key, const std::string& fallback = {}) {
        auto found = keys.find(key);
        return found == keys.end() ? fallback : found->second;
    };
    auto value = [&](const char* key) -> uint32_t {
        try {
            return static_cast<uint32_t>(std::stoul(text(key, "0")));
        } catch (const std::exception&) {
            return 0;
        }
    };
    RasEntry entry;
    entry.phoneNumber = text("phonenumber");
    entry.deviceName = text("device");
    entry.deviceType = text("devicetype");
    entry.framingProtocol = value("framingprotocol");
    entry.options = value("options");
    entry.type = value("type");
    entry.vpnStrategy = value("vpnstrategy");
    entry.netProtocols = value("netprotocols");
    entry.encryptionType = value("dataencryption");
    entry.redialCount = value("redialattempts");
    entry.redialPause = value("redialseconds");
    entry.options2 = value("options2");
    entry.dns = text("ipdnsaddress", "0.0.0.0");
    entry.dnsAlt = text("ipdns2address", "0.0.0.0");
    entry.ipv4InterfaceMetric = value("ipinterfacemetric");
    entry.ipv6InterfaceMetric = value("ipv6interfacemetric");
    entry.dnsSuffix = text("ipdnssuffix");
    return entry;
}

std::vector<RasConnection> listConnections(HostState::Tx& tx)
{
    std::vector<RasConnection> connections;
    for (const auto& row : tx.query("SELECT handle, entry, device_type, device_name FROM ras_connections ORDER BY handle"))
        connections.push_back(RasConnection{kHandleBase + number(row[0]), row[1].value_or(""), row[2].value_or(""), row[3].value_or("")});
    return connections;
}

// Ends a connection and takes its interface down; false when there is none.
bool endConnection(HostState::Tx& tx, uint64_t handle)
{
    if (handle <= kHandleBase)
        return false;
    const std::string id = std::to_string(handle - kHandleBase);
    auto rows = tx.query("SELECT if_index FROM ras_connections WHERE handle = CAST(? AS INTEGER)", {id});
    if (rows.empty())
        return false;
    tx.exec("DELETE FROM ras_connections WHERE handle = CAST(? AS INTEGER)", {id});
    if (NetState::deleteInterface(tx, number(rows[0][0])))
        NetState::bumpChanges(tx);
    return true;
}

} // namespace

uint32_t Ras::enumDevices(std::vector<RasDevice>* devices, uint32_t& bytes, uint32_t& count)
{
    const std::vector<RasDevice> all = Ras::devices();
    count = static_cast<uint32_t>(all.size());
    const uint32_t needed = count * kDeviceInfoSize;
    if (count == 0) {
        bytes = 0;
        return 0;
    }
    if (!devices || bytes < needed) {
        bytes = needed;
        return kBufferTooSmall;
    }
    *devices = all;
    bytes = needed;
    return 0;
}

uint32_t Ras::getEntryProperties(const std::string& name, RasEntry* entry, uint32_t& bytes)
{
    if (name.empty() || !entry || bytes < kEntrySize) {
        bytes = kEntrySize;
        return kBufferTooSmall;
    }
    uint32_t result = kCannotFindPhonebookEntry;
    HostState::of(kTables).transaction([&](HostState::Tx&) {
        const auto lines = readPhoneBook();
        const auto [begin, end] = section(lines, name);
        if (begin < lines.size()) {
            *entry = parseEntry(lines, begin, end);
            result = 0;
        }
    });
    return result;
}

uint32_t Ras::setEntryProperties(const std::string& name, const RasEntry& entry)
{
    // ERROR_CANNOT_FIND_DEVICE when no device of the host carries it.
    const auto all = devices();
    if (std::none_of(all.begin(), all.end(), [&](const RasDevice& device) { return device.name == entry.deviceName; }))
        return 1150;
    if (name.empty() || name.find_first_of("[]\r\n") != std::string::npos)
        return 87;
    HostState::of(kTables).transaction([&](HostState::Tx&) {
        auto lines = readPhoneBook();
        const auto [begin, end] = section(lines, name);
        const auto replacement = entryLines(name, entry);
        if (begin < lines.size()) {
            lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
            lines.insert(lines.begin() + static_cast<long>(begin), replacement.begin(), replacement.end());
        } else {
            lines.insert(lines.end(), replacement.begin(), replacement.end());
        }
        writePhoneBook(lines);
    });
    return 0;
}

uint32_t Ras::deleteEntry(const std::string& name)
{
    uint32_t result = kCannotFindPhonebookEntry;
    HostState::of(kTables).transaction([&](HostState::Tx&) {
        auto lines = readPhoneBook();
        const auto [begin, end] = section(lines, name);
        if (begin < lines.size()) {
            lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
            writePhoneBook(lines);
            result = 0;
        }
    });
    return result;
}

uint32_t Ras::enumConnections(std::vector<RasConnection>* connections, uint32_t& bytes, uint32_t& count)
{
    std::vector<RasConnection> all;
    HostState::of(kTables).read([&](HostState::Tx& tx) { all = listConnections(tx); });
    count = static_cast<uint32_t>(all.size());
    if (all.empty()) {
        bytes = 0;
        return 0;
    }
    const uint32_t needed = count * kConnectionSize;
    if (!connections || bytes < needed) {
        bytes = needed;
        return kBufferTooSmall;
    }
    *connections = all;
    bytes = needed;
    return 0;
}

uint32_t Ras::getConnectStatus(uint64_t handle, int& state)
{
    bool found = false;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& connection : listConnections(tx))
            found = found || connection.handle == handle;
    });
    if (!found)
        return kInvalidHandle;
    state = kStateConnected;
    return 0;
}

uint32_t Ras::hangUp(uint64_t handle)
{
    bool ended = false;
    HostState::of(NetState::kTables);
    HostState::of(kTables).transaction([&](HostState::Tx& tx) { ended = endConnection(tx, handle); });
    return ended ? 0 : kInvalidHandle;
}

std::string Ras::errorString(uint32_t code)
{
    static const std::map<uint32_t, std::string> texts = {
        {6, "The handle is invalid."},
        {603, "The buffer is too small."},
        {623, "The system could not find the phone book entry for this connection."},
        {668, "The connection was terminated."},
        {756, "This connection is already being dialed."},
        {13801, "IKE authentication credentials are unacceptable."},
        {13806, "IKE failed to find valid machine certificate. Contact your Network Security Administrator about "
                "installing a valid certificate in the appropriate Certificate Store."},
        {809, "The network connection between your computer and the VPN server could not be established because the "
              "remote server is not responding."},
    };
    auto found = texts.find(code);
    return found == texts.end() ? "Unknown error " + std::to_string(code) + "." : found->second;
}

bool Ras::setIpsecConfiguration(const std::string& name, const std::string& parameters)
{
    bool found = false;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        const auto lines = readPhoneBook();
        found = section(lines, name).first < lines.size();
        if (found)
            tx.exec("INSERT OR REPLACE INTO ras_ipsec(entry, parameters) VALUES(?, ?)", {name, parameters});
    });
    return found;
}

std::optional<std::string> Ras::ipsecConfiguration(const std::string& name)
{
    std::optional<std::string> parameters;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT parameters FROM ras_ipsec WHERE entry = ?", {name});
        if (!rows.empty())
            parameters = rows[0][0];
    });
    return parameters;
}

void Ras::addDevice(const RasDevice& device)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO ras_devices(type, name) VALUES(?, ?)", {device.type, device.name});
    });
}

std::vector<RasDevice> Ras::devices()
{
    std::vector<RasDevice> all;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT type, name FROM ras_devices ORDER BY position"))
            all.push_back(RasDevice{row[0].value_or(""), row[1].value_or("")});
    });
    return all;
}

uint64_t Ras::addConnection(const std::string& entryName, const std::string& address)
{
    RasEntry entry;
    uint32_t bytes = kEntrySize;
    getEntryProperties(entryName, &entry, bytes);
    uint64_t handle = 0;
    HostState::of(NetState::kTables);
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        NetInterface interface;
        interface.alias = entryName;
        interface.description = entryName;
        interface.type = 23;
        interface.mac.clear();
        interface.mtu = 1400;
        if (!address.empty())
            interface.unicast.push_back(NetAddress{address, 32});
        const uint32_t index = NetState::insertInterface(tx, interface);
        NetState::bumpChanges(tx);
        tx.exec("INSERT INTO ras_connections(entry, device_type, device_name, if_index) VALUES(?, ?, ?, CAST(? AS INTEGER))",
                {entryName, entry.deviceType, entry.deviceName, std::to_string(index)});
        handle = kHandleBase + static_cast<uint64_t>(tx.lastInsertRowId());
    });
    return handle;
}

std::vector<RasConnection> Ras::connections()
{
    std::vector<RasConnection> all;
    HostState::of(kTables).read([&](HostState::Tx& tx) { all = listConnections(tx); });
    return all;
}

bool Ras::drop(uint64_t handle)
{
    return hangUp(handle) == 0;
}

} // namespace kyv::platform

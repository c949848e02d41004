/*
 * Emulates the Windows remote access service without real dialing. Entries live in a phone book
 * text file, while devices, connections, settings and the dial script live in HostState tables. A
 * dial inserts a connection row and starts a detached thread, which replays the script step by
 * step: it updates the row, brings up a network interface on connecting and calls the notifier.
 * Hanging up cancels that thread if it runs in this process, then deletes the row and the
 * interface. Each connection ended this way raises a stored counter, which waiting disconnection
 * events poll.
 */
#include "platform/ras/Ras.h"

#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/net/NetState.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;

// AUTOINCREMENT keeps a deleted connection's number from being given out again, so an old handle
// cannot hit a newer connection. The position columns keep insertion order. The ras_ipsec key
// ignores case, as the phone book lookup does.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS ras_devices(position INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ras_connections(handle INTEGER PRIMARY KEY AUTOINCREMENT, entry TEXT NOT NULL,
  device_type TEXT NOT NULL, device_name TEXT NOT NULL, if_index INTEGER NOT NULL, state INTEGER NOT NULL,
  error INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ras_script(position INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  state INTEGER NOT NULL, error INTEGER NOT NULL, delay_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ras_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ras_ipsec(entry TEXT PRIMARY KEY COLLATE NOCASE, parameters TEXT NOT NULL);
)";

const HostState::Tables kTables{"ras", kSchema};

// Handles are pointers on Windows: never 0, never small.
constexpr uint64_t kHandleBase = 0x10000;

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An SQL NULL counts as 0; text that does not start with a number makes stoul throw.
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
    // The temporary file sits in the phone book's own folder, since a rename replaces a file in
    // one step only within one file system. The process id keeps two processes from writing the
    // same temporary.
    const fs::path temporary = file.string() + ".ras-" + std::to_string(getpid());
    {
        // The enclosing block closes and so flushes the stream before the rename puts the file in
        // place.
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
    // Names are compared without regard to case, and the first matching header wins.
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
        // A section runs up to the next line that starts with a bracket, so blank lines after its
        // keys belong to it. With the lines [A], Type=2, [B], the name A gives the range 0 to 2.
        while (end < lines.size() && !lines[end].starts_with("["))
            ++end;
    }
    return {begin, end};
}

// The counterpart of parseEntry, which looks the keys up in lower case; a key renamed here must be
// renamed there too. The empty last line separates the sections and is removed with its own
// section on a rewrite.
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

// Reads a section as found by section(); begin must be a header line, as it is skipped. Unknown
// keys are ignored, and a missing text key gives its fallback.
RasEntry parseEntry(const std::vector<std::string>& lines, size_t begin, size_t end)
{
    std::map<std::string, std::string> keys;
    for (size_t i = begin + 1; i < end; ++i) {
        const size_t equals = lines[i].find('=');
        // Only the first equals sign splits the line, so a value may contain more of them. emplace
        // keeps the first of two equal keys.
        if (equals != std::string::npos)
            keys.emplace(lower(lines[i].substr(0, equals)), lines[i].substr(equals + 1));
    }
    auto text = [&](const char* key, const std::string& fallback = {}) {
        auto found = keys.find(key);
        return found == keys.end() ? fallback : found->second;
    };
    // A missing, empty or non-numeric value reads as 0, so a damaged phone book line does not make
    // the whole entry fail.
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
    // Row 1 becomes handle 0x10001; the functions that take a handle subtract the base again to
    // find the row.
    for (const auto& row : tx.query("SELECT handle, entry, device_type, device_name FROM ras_connections ORDER BY handle"))
        connections.push_back(RasConnection{kHandleBase + number(row[0]), row[1].value_or(""), row[2].value_or(""), row[3].value_or("")});
    return connections;
}

// Ends a connection and takes its interface down; false when there is none.
bool endConnection(HostState::Tx& tx, uint64_t handle)
{
    // Checked before the subtraction, which would wrap around for a smaller unsigned handle.
    if (handle <= kHandleBase)
        return false;
    const std::string id = std::to_string(handle - kHandleBase);
    // The CAST is needed because parameters are bound as blobs, and a blob never equals an integer
    // in SQLite.
    auto rows = tx.query("SELECT if_index FROM ras_connections WHERE handle = CAST(? AS INTEGER)", {id});
    if (rows.empty())
        return false;
    tx.exec("DELETE FROM ras_connections WHERE handle = CAST(? AS INTEGER)", {id});
    // Index 0 means that the connection never brought up an interface, so there is none to delete.
    const uint32_t index = number(rows[0][0]);
    if (index != 0 && NetState::deleteInterface(tx, index))
        NetState::bumpChanges(tx);
    // The first end stores 1, later ones add to it. Values are kept as text, hence the casts both
    // ways: '9' becomes 10 and then '10'. An unknown handle returned earlier and is not counted.
    tx.exec("INSERT INTO ras_settings(name, value) VALUES('disconnections', '1') "
            "ON CONFLICT(name) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
    return true;
}

std::string setting(HostState::Tx& tx, const std::string& name, const std::string& fallback)
{
    // Parameters are bound as blobs: texts are compared as texts.
    auto rows = tx.query("SELECT value FROM ras_settings WHERE name = CAST(? AS TEXT)", {name});
    return rows.empty() ? fallback : rows[0][0].value_or(fallback);
}

// Runs in a transaction of its own, so it is not meant to be called from inside another one that
// already has a tx.
void setSetting(const std::string& name, const std::string& value)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO ras_settings(name, value) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))", {name, value});
    });
}

uint64_t disconnectionCount()
{
    uint64_t count = 0;
    HostState::of(kTables).read([&](HostState::Tx& tx) { count = std::stoull(setting(tx, "disconnections", "0")); });
    return count;
}

// The interface a connection brings up while it is connected.
uint32_t bringUp(HostState::Tx& tx, const std::string& entryName, const std::string& address)
{
    NetInterface interface;
    interface.alias = entryName;
    interface.description = entryName;
    interface.type = 23;
    interface.mac.clear();
    interface.mtu = 1400;
    // Without an address the interface still comes up, but carries no unicast address.
    if (!address.empty())
        interface.unicast.push_back(NetAddress{address, 32});
    // The caller must store this index in the connection's row, as endConnection finds the
    // interface only through if_index.
    const uint32_t index = NetState::insertInterface(tx, interface);
    NetState::bumpChanges(tx);
    return index;
}

// One dial running on a thread of this process. A hang-up cancels it: the
// dial's next step does not come, though a notification already under way
// finishes (the caller ignores those, as on Windows).
struct DialRun {
    // dial fills in the handle, notifier, steps, address and entry before the thread starts, and
    // they are only read afterwards, so they need no lock. The mutex guards cancelled alone.
    uint64_t handle = 0;
    Ras::Notifier notifier = nullptr;
    std::vector<Ras::Step> steps;
    std::string address;
    std::string entry;
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
};

// Guards g_runs, the dials running in this process by handle. It is never held together with a
// run's own mutex, so the two need no locking order.
std::mutex g_runsMutex;
std::map<uint64_t, std::shared_ptr<DialRun>> g_runs;

// Does nothing for a dial that has finished or runs in another process. The latter stops by itself
// when its next step finds the row gone.
void cancelRun(uint64_t handle)
{
    std::shared_ptr<DialRun> run;
    {
        std::lock_guard lock(g_runsMutex);
        auto found = g_runs.find(handle);
        if (found == g_runs.end())
            return;
        // This copy keeps the run alive after the erase, even if its thread ends meanwhile.
        run = found->second;
        g_runs.erase(found);
    }
    // The flag is set under the mutex, so the dial thread cannot miss the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(run->mutex);
    run->cancelled = true;
    run->wake.notify_all();
}

// Applies one state step to the connection; false when it is gone.
bool applyStep(const DialRun& run, const Ras::Step& step)
{
    const std::string id = std::to_string(run.handle - kHandleBase);
    bool present = false;
    // Opens the NetState tables before the transaction, because bringUp writes the interface
    // through the same tx.
    HostState::of(NetState::kTables);
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        if (tx.query("SELECT 1 FROM ras_connections WHERE handle = CAST(? AS INTEGER)", {id}).empty())
            return;
        present = true;
        // Stays 0 unless this step connects without an error; the UPDATE then keeps the if_index
        // that the row already has. The interface and the new state are thus stored in one
        // transaction.
        std::string index = "0";
        if (step.state == Ras::kStateConnected && step.error == 0)
            index = std::to_string(bringUp(tx, run.entry, run.address));
        tx.exec("UPDATE ras_connections SET state = CAST(? AS INTEGER), error = CAST(? AS INTEGER), "
                "if_index = CASE WHEN CAST(? AS INTEGER) = 0 THEN if_index ELSE CAST(? AS INTEGER) END "
                "WHERE handle = CAST(? AS INTEGER)",
                {std::to_string(step.state), std::to_string(step.error), index, index, id});
    });
    return present;
}

// The body of the dial thread. Each delay counts from the end of the step before it, so delays of
// 100 and 50 ms put the second step at least 150 ms after the start.
void runDial(const std::shared_ptr<DialRun>& run)
{
    for (const Ras::Step& step : run->steps) {
        {
            std::unique_lock lock(run->mutex);
            // True means cancelled, even if the delay has not passed; false means the delay ran
            // out and the step is due.
            if (run->wake.wait_for(lock, std::chrono::milliseconds(step.delayMs), [&] { return run->cancelled; }))
                break;
        }
        // Ends the thread without a notification and leaves the row in its last state, so the
        // connection stays listed until someone hangs up.
        if (step.kind == Ras::Step::Kind::Stall)
            break;
        // Removes the connection as a hang-up would and raises the disconnection counter, but does
        // not call the notifier.
        if (step.kind == Ras::Step::Kind::Drop) {
            HostState::of(NetState::kTables);
            HostState::of(kTables).transaction([&](HostState::Tx& tx) { endConnection(tx, run->handle); });
            break;
        }
        // The row can be gone without a cancel when another process hung up.
        if (!applyStep(*run, step))
            break;
        // Called after the state is stored, so a callback that asks for the status sees this step.
        // No lock is held here, so the callback may hang up its own connection.
        run->notifier(0, step.state, step.error);
        // The dial is over once it connected, ended or failed; a later drop step still runs.
        if (step.error != 0 || step.state == Ras::kStateDisconnected)
            break;
    }
    std::lock_guard runs(g_runsMutex);
    auto found = g_runs.find(run->handle);
    // cancelRun may have removed the run already; comparing the pointers makes sure that only this
    // run's own registration is erased.
    if (found != g_runs.end() && found->second == run)
        g_runs.erase(found);
}

} // namespace

// Follows the Windows two-call pattern: a first call without a buffer gets kBufferTooSmall and the
// needed size in bytes, a second call gets the list. The count is set in either case. With no
// devices even the first call succeeds, with 0 bytes.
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
    // An empty name, a missing entry pointer or too small a size all answer with the required
    // size, so a caller can ask for it without naming an entry.
    if (name.empty() || !entry || bytes < kEntrySize) {
        bytes = kEntrySize;
        return kBufferTooSmall;
    }
    uint32_t result = kCannotFindPhonebookEntry;
    // The transaction runs no SQL; it only brackets the reading of the phone book file.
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

// The device is checked before the name, so a call with both wrong reports the device.
uint32_t Ras::setEntryProperties(const std::string& name, const RasEntry& entry)
{
    // ERROR_CANNOT_FIND_DEVICE when no device of the host carries it.
    const auto all = devices();
    if (std::none_of(all.begin(), all.end(), [&](const RasDevice& device) { return device.name == entry.deviceName; }))
        return 1150;
    // The name becomes a header line in brackets; a bracket or line break in it would spoil the
    // search for sections.
    if (name.empty() || name.find_first_of("[]\r\n") != std::string::npos)
        return 87;
    // Reading, changing and writing the phone book belong in one transaction, since the whole file
    // is rewritten and an edit made in between would be lost.
    HostState::of(kTables).transaction([&](HostState::Tx&) {
        auto lines = readPhoneBook();
        const auto [begin, end] = section(lines, name);
        const auto replacement = entryLines(name, entry);
        if (begin < lines.size()) {
            // The new section goes in at the same index, so the entry keeps its place in the book.
            // Keys that entryLines does not write are dropped.
            lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
            lines.insert(lines.begin() + static_cast<long>(begin), replacement.begin(), replacement.end());
        } else {
            lines.insert(lines.end(), replacement.begin(), replacement.end());
        }
        writePhoneBook(lines);
    });
    return 0;
}

// Only the phone book section goes; a live connection of the entry has its own row and stays up.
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

// Uses the same two-call pattern as enumDevices. Dials still under way are listed too, since dial
// inserts the row before its first step.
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

// On an invalid handle the state and error are left as the caller passed them. After a hang-up the
// row is gone, so the handle is invalid from then on.
uint32_t Ras::getConnectStatus(uint64_t handle, int& state, uint32_t& error)
{
    if (handle <= kHandleBase)
        return kInvalidHandle;
    std::vector<HostState::Row> rows;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        rows = tx.query("SELECT state, error FROM ras_connections WHERE handle = CAST(? AS INTEGER)",
                        {std::to_string(handle - kHandleBase)});
    });
    if (rows.empty())
        return kInvalidHandle;
    state = static_cast<int>(number(rows[0][0]));
    error = number(rows[0][1]);
    return 0;
}

uint32_t Ras::hangUp(uint64_t handle)
{
    // Cancelled before the delay, so that the script does not go on while the hang-up waits.
    cancelRun(handle);
    int64_t delay = 0;
    bool keep = false;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        delay = std::stoll(setting(tx, "hangup_delay_ms", "0"));
        keep = setting(tx, "hangup_keeps", "0") == "1";
    });
    if (delay < 0) {
        // A hang-up that never comes back, as some Windows builds give.
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        // The predicate is always false, so a spurious wake-up does not end the wait.
        never.wait(lock, [] { return false; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Reports success although the row and interface stay; the dial thread, if any, has been
    // cancelled all the same.
    if (keep)
        return 0;
    bool ended = false;
    HostState::of(NetState::kTables);
    HostState::of(kTables).transaction([&](HostState::Tx& tx) { ended = endConnection(tx, handle); });
    return ended ? 0 : kInvalidHandle;
}

// Only checks that the entry exists; no dial parameters are passed in or stored.
uint32_t Ras::setEntryDialParams(const std::string& name)
{
    const auto lines = readPhoneBook();
    return section(lines, name).first < lines.size() ? 0 : kCannotFindPhonebookEntry;
}

// Returns as soon as the thread is started; a script step's success or failure arrives through the
// notifier, on that other thread and possibly before this call has returned. On failure the handle
// stays 0.
uint32_t Ras::dial(const std::string& name, Notifier notifier, uint64_t& handle)
{
    handle = 0;
    {
        const auto lines = readPhoneBook();
        if (section(lines, name).first >= lines.size())
            return kCannotFindPhonebookEntry;
    }
    RasEntry entry;
    uint32_t bytes = kEntrySize;
    getEntryProperties(name, &entry, bytes);
    auto run = std::make_shared<DialRun>();
    uint32_t result = 0;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // The check and the INSERT below share a transaction, so that a second dial of the entry
        // cannot slip in between them.
        if (!tx.query("SELECT 1 FROM ras_connections WHERE entry = CAST(? AS TEXT)", {name}).empty()) {
            result = kDialAlreadyInProgress;
            return;
        }
        // The steps are copied into the run, so a later setScript affects only later dials.
        for (const auto& row : tx.query("SELECT kind, state, error, delay_ms FROM ras_script ORDER BY position")) {
            Step step;
            const std::string kind = row[0].value_or("");
            // A kind other than stall or drop counts as a state step.
            step.kind = kind == "stall" ? Step::Kind::Stall : kind == "drop" ? Step::Kind::Drop
                                                                             : Step::Kind::State;
            step.state = static_cast<int>(number(row[1]));
            step.error = number(row[2]);
            step.delayMs = number(row[3]);
            run->steps.push_back(step);
        }
        run->address = setting(tx, "address", "");
        // The row starts with state 0 and no interface; applyStep fills in both as the script goes
        // on.
        tx.exec("INSERT INTO ras_connections(entry, device_type, device_name, if_index, state) "
                "VALUES(CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), 0, 0)",
                {name, entry.deviceType, entry.deviceName});
        handle = kHandleBase + static_cast<uint64_t>(tx.lastInsertRowId());
    });
    if (result != 0)
        return result;
    run->handle = handle;
    run->notifier = notifier;
    run->entry = name;
    {
        // Registered before the thread starts; otherwise a short script could finish its cleanup
        // first and leave a dead run in the map.
        std::lock_guard lock(g_runsMutex);
        g_runs[handle] = run;
    }
    // The thread is detached, so the shared pointer captured by value is what keeps the run alive.
    std::thread([run] { runDial(run); }).detach();
    return 0;
}

// The figures come from settings shared by all connections; the handle only has to be a live one.
uint32_t Ras::getConnectionStatistics(uint64_t handle, Statistics& statistics)
{
    int state = 0;
    if (getConnectStatus(handle, state) != 0)
        return kInvalidHandle;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        statistics.bytesReceived = std::stoull(setting(tx, "bytes_received", "0"));
        statistics.bytesTransmitted = std::stoull(setting(tx, "bytes_transmitted", "0"));
    });
    return 0;
}

// Takes the present count as the starting point, so only connections that end after construction
// are reported.
Ras::DisconnectionEvent::DisconnectionEvent() : m_seen(disconnectionCount()) { }

// The counter is checked before the timeout, so a zero timeout still makes one check. The stop
// function is asked on each round without a change, about every 20 ms.
bool Ras::DisconnectionEvent::wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const uint64_t now = disconnectionCount();
        if (now != m_seen) {
            // Several ends between two checks merge into one: from 3 to 5 the call returns true
            // once and the next waits for 6.
            m_seen = now;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end || (stop && stop()))
            return false;
        // The counter is shared by every process of the host; a short poll stands in for the event.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Replaces the whole script and the address in one transaction, so a dial does not pick up half of
// each. Steps replay in the order given, by their growing position.
void Ras::setScript(const std::vector<Step>& steps, const std::string& address)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM ras_script");
        for (const Step& step : steps) {
            const char* kind = step.kind == Step::Kind::Stall ? "stall" : step.kind == Step::Kind::Drop ? "drop"
                                                                                                        : "state";
            tx.exec("INSERT INTO ras_script(kind, state, error, delay_ms) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER), "
                    "CAST(? AS INTEGER))",
                    {std::string(kind), std::to_string(step.state), std::to_string(step.error), std::to_string(step.delayMs)});
        }
        tx.exec("INSERT OR REPLACE INTO ras_settings(name, value) VALUES('address', CAST(? AS TEXT))", {address});
    });
}

// Items are separated by commas: a state, error and delay in milliseconds, or drop with a delay,
// or stall alone. So "1 0 50, drop 200" gives state 1 without error after 50 ms and a drop 200 ms
// later. Empty text gives an empty script, not a failure.
std::optional<std::vector<Ras::Step>> Ras::parseScript(const std::string& text)
{
    std::vector<Step> steps;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ',')) {
        std::istringstream words(item);
        std::string first;
        // Rejects a blank item, as between two commas in a row.
        if (!(words >> first))
            return std::nullopt;
        Step step;
        try {
            if (first == "stall") {
                step.kind = Step::Kind::Stall;
            } else if (first == "drop") {
                step.kind = Step::Kind::Drop;
                std::string delay;
                if (!(words >> delay))
                    return std::nullopt;
                step.delayMs = static_cast<uint32_t>(std::stoul(delay));
            } else {
                std::string error;
                std::string delay;
                if (!(words >> error >> delay))
                    return std::nullopt;
                step.state = std::stoi(first);
                step.error = static_cast<uint32_t>(std::stoul(error));
                step.delayMs = static_cast<uint32_t>(std::stoul(delay));
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::string extra;
        // Surplus words make the whole script invalid, so "stall 5" is refused.
        if (words >> extra)
            return std::nullopt;
        steps.push_back(step);
    }
    return steps;
}

// A negative delay makes hangUp block forever; 0 makes it go on at once.
void Ras::setHangUpDelay(int64_t delayMs)
{
    setSetting("hangup_delay_ms", std::to_string(delayMs));
}

void Ras::setHangUpKeepsConnection(bool keep)
{
    setSetting("hangup_keeps", keep ? "1" : "0");
}

void Ras::setStatistics(const Statistics& statistics)
{
    HostState::of(kTables);
    setSetting("bytes_received", std::to_string(statistics.bytesReceived));
    setSetting("bytes_transmitted", std::to_string(statistics.bytesTransmitted));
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
    // A code without a text, such as 5, gives "Unknown error 5."
    auto found = texts.find(code);
    return found == texts.end() ? "Unknown error " + std::to_string(code) + "." : found->second;
}

// The entry must be in the phone book, or nothing is stored and the result is false. A second call
// for the same entry replaces its parameters.
bool Ras::setIpsecConfiguration(const std::string& name, const std::string& parameters)
{
    bool found = false;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        const auto lines = readPhoneBook();
        found = section(lines, name).first < lines.size();
        if (found)
            tx.exec("INSERT OR REPLACE INTO ras_ipsec(entry, parameters) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))", {name, parameters});
    });
    return found;
}

// Asks the table alone, without a look at the phone book; empty when no parameters were stored.
std::optional<std::string> Ras::ipsecConfiguration(const std::string& name)
{
    std::optional<std::string> parameters;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT parameters FROM ras_ipsec WHERE entry = CAST(? AS TEXT)", {name});
        if (!rows.empty())
            parameters = rows[0][0];
    });
    return parameters;
}

// Duplicates are not checked, so adding a device twice lists it twice.
void Ras::addDevice(const RasDevice& device)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO ras_devices(type, name) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))", {device.type, device.name});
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

// Makes a connection that is connected from the start: no script, thread or notifier takes part,
// and an existing connection of the same entry is not checked for. If the entry is not in the
// phone book, the device fields keep their defaults.
uint64_t Ras::addConnection(const std::string& entryName, const std::string& address)
{
    RasEntry entry;
    uint32_t bytes = kEntrySize;
    getEntryProperties(entryName, &entry, bytes);
    uint64_t handle = 0;
    HostState::of(NetState::kTables);
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // Comes before the INSERT because the row has to hold the interface's index.
        const uint32_t index = bringUp(tx, entryName, address);
        tx.exec("INSERT INTO ras_connections(entry, device_type, device_name, if_index, state) "
                "VALUES(CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER))",
                {entryName, entry.deviceType, entry.deviceName, std::to_string(index), std::to_string(kStateConnected)});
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

// Goes through hangUp, so the configured delay applies, and with hangup_keeps set it returns true
// while the connection stays.
bool Ras::drop(uint64_t handle)
{
    return hangUp(handle) == 0;
}

} // namespace kyv::platform

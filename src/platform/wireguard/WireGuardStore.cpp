/*
 * Keeps the simulated host's WireGuard adapters in shared SQL tables, together with the armed
 * faults and the sizes of configuration buffers. An adapter is spread over its own row, an owner
 * row, a network interface and a device entry, and create, close and removeOrphans keep these four
 * in step. The rows and the interface change in one transaction, while device entries and
 * processes are handled outside it. The create path first clears orphans, then checks for clashes,
 * then writes. Readers get copies, so a change to a returned Adapter reaches the tables only
 * through the setters.
 */
#include "platform/wireguard/WireGuardStore.h"

#include "platform/devices/DeviceTree.h"
#include "platform/net/IpHelperTypes.h"
#include "platform/net/LinuxLink.h"
#include "platform/net/NetState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/wireguard/WireGuardDevice.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

namespace kyv::platform {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS wg_adapters(
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, tunnel_type TEXT NOT NULL, guid TEXT NOT NULL,
    if_index INTEGER NOT NULL, luid INTEGER NOT NULL, dev_inst INTEGER NOT NULL, up INTEGER NOT NULL,
    logging INTEGER NOT NULL, config TEXT NOT NULL, linux_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS wg_owners(
    adapter_id INTEGER PRIMARY KEY, owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL,
    daemon_pid INTEGER NOT NULL, daemon_start TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS wg_faults(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS wg_config_sizes(seq INTEGER PRIMARY KEY AUTOINCREMENT, size INTEGER NOT NULL);
)";

constexpr uint32_t kAlreadyExists = 183;

// The network tables are named first because create, close and removeOrphans hand this store's own
// transaction to NetState, which then works on its tables inside it.
HostState& state()
{
    HostState::of(NetState::kTables);
    return HostState::of({"wireguard", kSchema});
}

// Configuration buffers are kept as hexadecimal text.
std::string toHex(const std::string& bytes)
{
    // The high half of a byte comes first, so 0x1f becomes "1f". Hex lets a binary buffer with
    // zero bytes go through a text column unchanged.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string& text)
{
    std::string out;
    // Two digits make one byte. A single digit left at the end is ignored, and text that is not
    // hexadecimal makes std::stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The order is a contract with fromRow, which reads the columns by position. A new column must be
// added in both places, and the four owner columns sit at 11 to 14.
constexpr const char* kColumns = "id, name, tunnel_type, guid, if_index, luid, dev_inst, up, logging, config, linux_name, "
                                 "owner_pid, owner_start, daemon_pid, daemon_start";

WireGuardStore::Adapter fromRow(const HostState::Row& row)
{
    WireGuardStore::Adapter out;
    out.id = std::stoll(*row[0]);
    out.name = *row[1];
    out.tunnelType = *row[2];
    out.guid = *row[3];
    out.ifIndex = static_cast<uint32_t>(std::stoul(*row[4]));
    out.luid = std::stoull(*row[5]);
    out.devInst = static_cast<uint32_t>(std::stoul(*row[6]));
    out.up = *row[7] == "1";
    out.logging = *row[8] == "1";
    out.config = fromHex(*row[9]);
    out.linuxName = *row[10];
    // The owner columns come from a left join and are null when an adapter has no owner row. They
    // then read as pid 0 and an empty start time, which orphaned() takes as having no living
    // creator.
    out.ownerPid = row[11] ? static_cast<uint32_t>(std::stoul(*row[11])) : 0;
    out.ownerStart = row[12].value_or("");
    out.daemonPid = row[13] ? static_cast<uint32_t>(std::stoul(*row[13])) : 0;
    out.daemonStart = row[14].value_or("");
    return out;
}

// The where text goes into the SQL as it stands, so callers pass fixed clauses and put values in
// params. Sorting by id lists adapters in the order they were created.
std::vector<WireGuardStore::Adapter> select(HostState::Tx& tx, const std::string& where, const std::vector<HostState::Value>& params)
{
    std::vector<WireGuardStore::Adapter> out;
    for (const auto& row : tx.query(std::string("SELECT ") + kColumns + " FROM wg_adapters LEFT JOIN wg_owners ON adapter_id = id " + where + " ORDER BY id", params))
        out.push_back(fromRow(row));
    return out;
}

// The column name is joined into the statement, so it must be one of this file's constants. The
// value is bound as text, and the INTEGER columns up and logging turn "1" back into a number. An
// id without a row changes nothing and raises no error.
void update(const char* column, int64_t id, const std::string& value)
{
    state().transaction([&](HostState::Tx& tx) {
        tx.exec(std::string("UPDATE wg_adapters SET ") + column + " = CAST(? AS TEXT) WHERE id = CAST(? AS INTEGER)",
                {value, std::to_string(id)});
    });
}

// The kernel unregisters a tun device's link after its daemon has ended,
// not with the end itself: the link is given a moment to go.
bool linkGone(const std::string& name)
{
    // A steady clock keeps the five-second limit independent of changes to the system time. The
    // link is read before the limit is tested, so one that has already gone costs no wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LinuxLink::read(name)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// The start time goes along with the pid because the system can give the pid of an ended process
// to a new one.
bool WireGuardStore::orphaned(const Adapter& adapter)
{
    return adapter.ownerPid == 0 || !ProcessLauncher::isRunning(adapter.ownerPid, adapter.ownerStart);
}

std::vector<std::string> WireGuardStore::removeOrphans()
{
    std::vector<std::string> removed;
    const auto devices = DeviceTree::devices(kNetClassGuid, kEnumerator, false);
    for (const auto& other : adapters()) {
        const bool deviceGone = std::none_of(devices.begin(), devices.end(),
                                             [&](const DeviceTree::Device& device) { return device.devInst == other.devInst; });
        if (!deviceGone && !orphaned(other))
            continue;
        // Ending the daemon and waiting for its link can take seconds, so both happen before the
        // transaction opens. A failure here is only printed: the records are removed all the same.
        // The link is checked only for an adapter with a Linux device, and only once its daemon
        // has ended.
        if (!WireGuardDevice::end(static_cast<pid_t>(other.daemonPid), other.daemonStart))
            std::fprintf(stderr, "stand-in: wireguard.dll: wireguard-go %u of %s does not end\n", other.daemonPid,
                         other.name.c_str());
        else if (!other.linuxName.empty() && !linkGone(other.linuxName))
            std::fprintf(stderr, "stand-in: wireguard.dll: the link %s of a removed adapter is still here\n",
                         other.linuxName.c_str());
        state().transaction([&](HostState::Tx& tx) {
            tx.exec("DELETE FROM wg_adapters WHERE id = CAST(? AS INTEGER)", {std::to_string(other.id)});
            tx.exec("DELETE FROM wg_owners WHERE adapter_id = CAST(? AS INTEGER)", {std::to_string(other.id)});
            // The interface is deleted only if it still carries the adapter's name, compared
            // without case. If the index now belongs to an interface with another alias, that one
            // is left alone.
            if (auto interface = NetState::interfaceByIndex(tx, other.ifIndex); interface && strcasecmp(interface->alias.c_str(), other.name.c_str()) == 0)
                NetState::deleteInterface(tx, other.ifIndex);
        });
        if (!deviceGone)
            DeviceTree::remove(other.devInst);
        removed.push_back(other.name);
    }
    return removed;
}

// Fills in the index, LUID, device, id and owner fields of the caller's adapter on success. On a
// clash it returns before writing any of them. The name, tunnel type, GUID, Linux name and daemon
// pid must be set beforehand.
uint32_t WireGuardStore::create(Adapter& adapter)
{
    // Orphans go before the clash check, otherwise the name or GUID of an adapter whose creator
    // has ended would still count as taken.
    removeOrphans();
    for (const auto& other : adapters()) {
        // Names clash regardless of case, so "wg0" blocks "WG0". GUIDs are compared exactly and
        // must therefore be in the one spelling the store uses, braced and upper case.
        if (strcasecmp(other.name.c_str(), adapter.name.c_str()) == 0 || other.guid == adapter.guid)
            return kAlreadyExists;
    }
    DeviceTree::Device device;
    device.classGuid = kNetClassGuid;
    device.enumerator = kEnumerator;
    device.instanceId = std::string(kEnumerator) + "\\" + adapter.guid;
    // The device entry comes before the transaction because its number is stored in the adapter's
    // row.
    adapter.devInst = DeviceTree::add(device);
    DeviceTree::setProperty(adapter.devInst, kNamePropertyGuid, kNamePropertyId, DeviceTree::stringProperty(adapter.name));
    state().transaction([&](HostState::Tx& tx) {
        // A zombie of an earlier adapter keeps its interface; the new one takes the name over.
        if (auto stale = NetState::findInterface(tx, adapter.name))
            NetState::deleteInterface(tx, stale->index);
        NetInterface interface;
        interface.alias = adapter.name;
        interface.description = adapter.tunnelType + " Tunnel";
        interface.type = IF_TYPE_PROP_VIRTUAL;
        interface.guid = adapter.guid;
        interface.operStatus = IfOperStatusDown;
        interface.mtu = 1420;
        interface.linuxName = adapter.linuxName;
        adapter.ifIndex = NetState::insertInterface(tx, interface);
        // The LUID is read back from the interface just inserted. The lookup uses the same
        // transaction, so it sees that row before it is committed.
        adapter.luid = NetState::interfaceByIndex(tx, adapter.ifIndex)->luid;
        tx.exec("INSERT INTO wg_adapters(name, tunnel_type, guid, if_index, luid, dev_inst, up, logging, config, linux_name) "
                "VALUES(CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER), "
                "CAST(? AS INTEGER), 0, 0, '', CAST(? AS TEXT))",
                {adapter.name, adapter.tunnelType, adapter.guid, std::to_string(adapter.ifIndex), std::to_string(adapter.luid),
                 std::to_string(adapter.devInst), adapter.linuxName});
        adapter.id = tx.lastInsertRowId();
        adapter.ownerPid = static_cast<uint32_t>(::getpid());
        adapter.ownerStart = ProcessLauncher::startTime(adapter.ownerPid);
        // A daemon pid of 0 means the adapter has no wireguard-go process, so there is no start
        // time to look up.
        if (adapter.daemonPid != 0)
            adapter.daemonStart = ProcessLauncher::startTime(adapter.daemonPid);
        tx.exec("INSERT OR REPLACE INTO wg_owners(adapter_id, owner_pid, owner_start, daemon_pid, daemon_start) "
                "VALUES(CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS TEXT))",
                {std::to_string(adapter.id), std::to_string(adapter.ownerPid), adapter.ownerStart,
                 std::to_string(adapter.daemonPid), adapter.daemonStart});
    });
    return 0;
}

void WireGuardStore::close(int64_t id)
{
    // The adapter is read first because its interface index and device number are still needed
    // after its row is deleted. An unknown id ends here, so closing twice is harmless. Unlike
    // removeOrphans, this method does not end the wireguard-go process.
    auto adapter = find(id);
    if (!adapter)
        return;
    // Sticky is not a counted fault: it stays armed and applies to later closes too, until clear()
    // drops it.
    bool sticky = takeFault(kFaultSticky).has_value();
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM wg_adapters WHERE id = CAST(? AS INTEGER)", {std::to_string(id)});
        tx.exec("DELETE FROM wg_owners WHERE adapter_id = CAST(? AS INTEGER)", {std::to_string(id)});
        if (sticky) {
            // The zombie's interface stays, without the device that backed it.
            if (auto interface = NetState::interfaceByIndex(tx, adapter->ifIndex); interface && !interface->linuxName.empty()) {
                interface->linuxName.clear();
                NetState::updateInterface(tx, *interface);
            }
        } else {
            NetState::deleteInterface(tx, adapter->ifIndex);
        }
    });
    if (!sticky)
        DeviceTree::remove(adapter->devInst);
}

std::optional<WireGuardStore::Adapter> WireGuardStore::find(int64_t id)
{
    std::vector<Adapter> found;
    state().read([&](HostState::Tx& tx) { found = select(tx, "WHERE id = CAST(? AS INTEGER)", {std::to_string(id)}); });
    if (found.empty())
        return std::nullopt;
    return found.front();
}

// Compares without case, like the clash check in create, so a name that create would refuse is
// also found here.
std::optional<WireGuardStore::Adapter> WireGuardStore::findByName(const std::string& name)
{
    for (auto& adapter : adapters()) {
        if (strcasecmp(adapter.name.c_str(), name.c_str()) == 0)
            return adapter;
    }
    return std::nullopt;
}

std::vector<WireGuardStore::Adapter> WireGuardStore::adapters()
{
    std::vector<Adapter> out;
    state().read([&](HostState::Tx& tx) { out = select(tx, "", {}); });
    return out;
}

void WireGuardStore::setUp(int64_t id, bool up)
{
    update("up", id, up ? "1" : "0");
}

void WireGuardStore::setLogging(int64_t id, bool on)
{
    update("logging", id, on ? "1" : "0");
}

// Replaces the whole stored buffer; nothing is merged with the earlier configuration.
void WireGuardStore::setConfig(int64_t id, const std::string& config)
{
    update("config", id, toHex(config));
}

void WireGuardStore::recordConfigSize(uint32_t size)
{
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO wg_config_sizes(size) VALUES(CAST(? AS INTEGER))", {std::to_string(size)});
    });
}

// Returns the value as it was before this use. A counted fault armed with 2 answers 2, then 1,
// then nothing, since its row is deleted at the last use. Reading and counting down share one
// transaction, so two processes cannot spend the same use. The other faults keep their value,
// which is a code or a plain switch.
std::optional<uint32_t> WireGuardStore::takeFault(const std::string& name)
{
    std::optional<uint32_t> out;
    state().transaction([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT value FROM wg_faults WHERE name = CAST(? AS TEXT)", {name});
        if (rows.empty())
            return;
        out = static_cast<uint32_t>(std::stoul(*rows[0][0]));
        bool counted = name == kFaultLuidZero || name == kFaultStaleSize;
        if (counted && *out <= 1)
            tx.exec("DELETE FROM wg_faults WHERE name = CAST(? AS TEXT)", {name});
        else if (counted)
            tx.exec("UPDATE wg_faults SET value = value - 1 WHERE name = CAST(? AS TEXT)", {name});
    });
    return out;
}

// The switch is a row in the fault table, and its presence alone counts. setFault refuses this
// name, so setBacked is the way to turn it on.
bool WireGuardStore::backed()
{
    bool out = false;
    state().read([&](HostState::Tx& tx) { out = !tx.query("SELECT 1 FROM wg_faults WHERE name = 'backed'").empty(); });
    return out;
}

// Arming a fault again replaces its value, so a count starts afresh and is not added to the old
// one.
void WireGuardStore::setFault(const std::string& name, uint32_t value)
{
    if (name != kFaultLuidZero && name != kFaultCreate && name != kFaultSticky && name != kFaultSetConfig &&
        name != kFaultStaleSize)
        throw std::invalid_argument("unknown WireGuard fault: " + name);
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO wg_faults(name, value) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER))",
                {name, std::to_string(value)});
    });
}

void WireGuardStore::setBacked(bool on)
{
    state().transaction([&](HostState::Tx& tx) {
        if (on)
            tx.exec("INSERT OR REPLACE INTO wg_faults(name, value) VALUES('backed', 1)");
        else
            tx.exec("DELETE FROM wg_faults WHERE name = 'backed'");
    });
}

std::vector<uint32_t> WireGuardStore::configSizes()
{
    std::vector<uint32_t> out;
    state().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT size FROM wg_config_sizes ORDER BY seq"))
            out.push_back(static_cast<uint32_t>(std::stoul(*row[0])));
    });
    return out;
}

// Also switches backing off, since that row lives in wg_faults. Adapters and their owners are left
// as they are.
void WireGuardStore::clear()
{
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM wg_faults");
        tx.exec("DELETE FROM wg_config_sizes");
    });
}

} // namespace kyv::platform

/*
 * Keeps the device tree in two database tables, one row per device and one per property, reached
 * through the shared "devices" state. Writes run in a transaction and look-ups in a read, so
 * nothing is cached in this process. GUIDs and enumerators are put in upper case on the way in and
 * again when searched for, which is what makes look-ups ignore case. Property bytes are stored as
 * hexadecimal text and decoded when read.
 */
#include "platform/devices/DeviceTree.h"

#include "platform/host/HostState.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kyv::platform {
namespace {

// The tables have no foreign key between them, so the code itself must keep properties from
// outliving or preceding their device. AUTOINCREMENT keeps SQLite from giving a removed device's
// number to a new one.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS dev_devices(
    dev_inst INTEGER PRIMARY KEY AUTOINCREMENT, class_guid TEXT NOT NULL, enumerator TEXT NOT NULL,
    instance_id TEXT NOT NULL, present INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dev_properties(
    dev_inst INTEGER NOT NULL, key_guid TEXT NOT NULL, key_pid INTEGER NOT NULL, prop_type INTEGER NOT NULL,
    value TEXT NOT NULL, PRIMARY KEY(dev_inst, key_guid, key_pid));
)";

HostState& state()
{
    return HostState::of({"devices", kSchema});
}

std::string upper(std::string text)
{
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Two lower-case digits per byte, so {0x0A, 0xFF} becomes "0aff"; the zero padding is what lets
// unhex cut the text into pairs.
std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// Reverses hex: "0aff" gives {0x0A, 0xFF}. A single digit left at the end is ignored, and a pair
// that does not start with a hex digit makes stoul throw.
std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string number(uint64_t value)
{
    return std::to_string(value);
}

} // namespace

// The devInst in the given device is ignored; the database assigns the number, which is returned.
// The instance id is stored as given, without the change to upper case.
uint32_t DeviceTree::add(Device device)
{
    uint32_t devInst = 0;
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO dev_devices(class_guid, enumerator, instance_id, present) VALUES(CAST(? AS TEXT), "
                "CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS INTEGER))",
                {upper(device.classGuid), upper(device.enumerator), device.instanceId, device.present ? "1" : "0"});
        devInst = static_cast<uint32_t>(tx.lastInsertRowId());
    });
    return devInst;
}

bool DeviceTree::remove(uint32_t devInst)
{
    bool found = false;
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM dev_devices WHERE dev_inst = CAST(? AS INTEGER)", {number(devInst)});
        // Must be read before the next statement, whose own count of deleted properties would
        // replace it. A device without properties would then look as if it had not been found.
        found = tx.changes() > 0;
        tx.exec("DELETE FROM dev_properties WHERE dev_inst = CAST(? AS INTEGER)", {number(devInst)});
    });
    return found;
}

bool DeviceTree::setPresent(uint32_t devInst, bool present)
{
    bool found = false;
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("UPDATE dev_devices SET present = CAST(? AS INTEGER) WHERE dev_inst = CAST(? AS INTEGER)",
                {present ? "1" : "0", number(devInst)});
        // SQLite counts the rows an UPDATE matches, so this is true even if the device already had
        // that presence.
        found = tx.changes() > 0;
    });
    return found;
}

std::vector<DeviceTree::Device> DeviceTree::devices(const std::string& classGuid, const std::string& enumerator,
                                                    bool presentOnly)
{
    std::vector<Device> out;
    state().read([&](HostState::Tx& tx) {
        // Every row is read and filtered below, in the order of the device numbers, which is the
        // order the devices were added.
        for (const auto& row : tx.query("SELECT dev_inst, class_guid, enumerator, instance_id, present FROM dev_devices "
                                        "ORDER BY dev_inst")) {
            Device device;
            device.devInst = static_cast<uint32_t>(std::stoul(row[0].value_or("0")));
            device.classGuid = row[1].value_or("");
            device.enumerator = row[2].value_or("");
            device.instanceId = row[3].value_or("");
            device.present = row[4].value_or("0") == "1";
            // An empty filter lets any device pass. Only the argument needs upper case here, since
            // add stored the columns that way.
            if ((!classGuid.empty() && upper(classGuid) != device.classGuid) ||
                (!enumerator.empty() && upper(enumerator) != device.enumerator) || (presentOnly && !device.present))
                continue;
            out.push_back(device);
        }
    });
    return out;
}

bool DeviceTree::setProperty(uint32_t devInst, const std::string& keyGuid, uint32_t keyPid, const Property& property)
{
    bool found = false;
    state().transaction([&](HostState::Tx& tx) {
        // Checked in the same transaction as the insert, so a property cannot be stored for a
        // device removed in between.
        found = !tx.query("SELECT 1 FROM dev_devices WHERE dev_inst = CAST(? AS INTEGER)", {number(devInst)}).empty();
        if (found)
            tx.exec("INSERT OR REPLACE INTO dev_properties(dev_inst, key_guid, key_pid, prop_type, value) VALUES("
                    "CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS TEXT))",
                    {number(devInst), upper(keyGuid), number(keyPid), number(property.type), hex(property.value)});
    });
    return found;
}

// Nothing means that no such row exists; a property stored with no bytes comes back as a Property
// with an empty value.
std::optional<DeviceTree::Property> DeviceTree::property(uint32_t devInst, const std::string& keyGuid, uint32_t keyPid)
{
    std::optional<Property> out;
    state().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT prop_type, value FROM dev_properties WHERE dev_inst = CAST(? AS INTEGER) AND "
                             "key_guid = CAST(? AS TEXT) AND key_pid = CAST(? AS INTEGER)",
                             {number(devInst), upper(keyGuid), number(keyPid)});
        if (!rows.empty())
            out = Property{static_cast<uint32_t>(std::stoul(rows[0][0].value_or("0"))), unhex(rows[0][1].value_or(""))};
    });
    return out;
}

// Each byte becomes one little-endian UTF-16 unit, followed by a two-byte NUL: "AB" gives 41 00 42
// 00 00 00.
DeviceTree::Property DeviceTree::stringProperty(const std::string& text)
{
    Property out{kTypeString, {}};
    for (unsigned char c : text) {
        // The names stored here are ASCII; other bytes pass as Latin-1.
        out.value.push_back(c);
        out.value.push_back(0);
    }
    out.value.push_back(0);
    out.value.push_back(0);
    return out;
}

} // namespace kyv::platform

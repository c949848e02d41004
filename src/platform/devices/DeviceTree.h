#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The simulated machine's device tree as SetupAPI enumerates it, shared by
// every program of the root: devices by setup class (a braced GUID, upper
// case) and enumerator ("SWD", "ROOT", ...), each with its properties,
// keyed by property-key GUID and number and stored with their property
// type and bytes as SetupDiGetDevicePropertyW hands them out. A device
// that is not present stays in the tree (as a removed adapter's device
// node does) but is left out of enumerations that ask for present ones.
class DeviceTree {
public:
    struct Device {
        uint32_t devInst = 0; // assigned by add, never reused
        std::string classGuid;
        std::string enumerator;
        std::string instanceId;
        bool present = true;
    };

    struct Property {
        uint32_t type = 0; // DEVPROPTYPE
        std::vector<uint8_t> value;
    };

    static uint32_t add(Device device);
    // False when no device has that number.
    static bool remove(uint32_t devInst);
    static bool setPresent(uint32_t devInst, bool present);
    // classGuid or enumerator empty: any (enumerators compare case-insensitively).
    static std::vector<Device> devices(const std::string& classGuid, const std::string& enumerator, bool presentOnly);

    static bool setProperty(uint32_t devInst, const std::string& keyGuid, uint32_t keyPid, const Property& property);
    static std::optional<Property> property(uint32_t devInst, const std::string& keyGuid, uint32_t keyPid);

    // DEVPROP_TYPE_STRING: a UTF-16 text with its terminating NUL, from UTF-8.
    static constexpr uint32_t kTypeString = 0x12;
    static Property stringProperty(const std::string& text);
};

} // namespace kyv::platform

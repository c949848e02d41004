#pragma once

#include <cstdint>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

// Device enumeration of SetupAPI (setupapi.dll).
namespace kyv::agent::windowsapi {

// The device information set of a setup class and enumerator. The parent
// window is always passed as null.
Result<Handle> SetupDiGetClassDevsW(const Guid* classGuid, const char16_t* enumerator, Handle parent, std::uint32_t flags);
// Sets the record's size field before the call; past the last device the
// error carries code 259.
Error SetupDiEnumDeviceInfo(Handle set, std::uint32_t memberIndex, DeviceInfoData& device);
Error SetupDiGetDevicePropertyW(Handle set, DeviceInfoData& device, const DevPropKey& key, std::uint32_t& propertyType,
                                std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* requiredSize);
Error SetupDiDestroyDeviceInfoList(Handle set);

} // namespace kyv::agent::windowsapi

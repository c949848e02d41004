#pragma once

// Names of product settings that more than one program reads.
namespace ProductSettings {
// Set to 1, it turns on developer mode in every program: the test servers,
// the developer's log level and overrides.
inline constexpr const char* kDeveloperSwitch = "3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4";
} // namespace ProductSettings

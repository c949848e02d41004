#pragma once

// Where the product lives on a machine, as Windows texts: the installer lays
// these folders out, and the programs find each other and their data there.
namespace ProductPaths {
inline constexpr const char* kProgramFolder = "C:\\Program Files\\KYV Connect";
} // namespace ProductPaths

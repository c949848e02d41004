#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::agent::sase {

// The first four bytes as a dotted IPv4 address; empty for fewer than four.
std::string byteSlicetoIpv4String(const std::vector<std::uint8_t>& bytes);

} // namespace kyv::agent::sase

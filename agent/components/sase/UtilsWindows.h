#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

// The physical interface the tunnel runs over, its gateway, and the address
// and interface-table forms the agent's log shows.
namespace kyv::agent::sase {

inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeWireless = 71;

// The first four bytes as a dotted IPv4 address; empty for fewer than four.
std::string byteSlicetoIpv4String(const std::vector<std::uint8_t>& bytes);
// The dotted mask of that many leading ones; "<nil>" above 32.
std::string maskFromPrefix(unsigned length);
// Interface indexes of the connected Ethernet and wireless adapters.
Result<std::set<std::uint32_t>> getConnectedAdapters();
// The LUID of the connected physical interface with the best IPv4 default
// route (a later equal metric wins), skipping the given LUIDs.
Result<std::uint64_t> getPrimaryInterfaceLUID(const std::set<std::uint64_t>& skip);
Result<std::string> gatewayIPForInterface(std::uint64_t luid);
void logInterfaceList(const std::string& title);

} // namespace kyv::agent::sase

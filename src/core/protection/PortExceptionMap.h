#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The port exceptions of one direction of LAN ZeroTrust: range text (as the
// back end wrote it) -> protocol name (byte order) -> ports in the
// document's order, duplicates kept.
using PortExceptionMap = std::map<std::string, std::map<std::string, std::vector<uint16_t>>>;

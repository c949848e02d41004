#pragma once

#include <cstdint>
#include <string>

// English names of the core family's protocol numbers, for log lines and the
// front ends' texts; the numbers are what crosses the command socket.
std::string commandToString(int32_t command);
std::string phaseToString(int32_t phase);
std::string statusWordToString(int32_t statusWord);
std::string vpnStateToString(int32_t state);

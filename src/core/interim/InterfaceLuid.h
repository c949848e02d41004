#pragma once

#include <cstdint>

// Interim: the IP Helper's ConvertInterfaceIndexToLuid, until the network
// platform library lands. Only adapters seeded with
// KYVAdapters::setInterimAdapters are known; any other index answers
// ERROR_FILE_NOT_FOUND (2).
uint32_t convertInterfaceIndexToLuid(uint32_t interfaceIndex, uint64_t& luid);

#pragma once

#include "platform/files/FileHandle.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <time.h>

// A classic pcap file (little-endian, microsecond stamps, link type 101:
// each record begins with its IPv4 header), written record by record.
class PktCapFile {
public:
    static constexpr uint32_t kSnapshotLength = 16384;
    static constexpr uint32_t kLinkTypeRaw = 101;

    virtual ~PktCapFile() = default;

    // Creates or truncates the file (a Windows path) and writes its header.
    bool create(const std::string& path);
    // One record: its header, then the packet's bytes.
    bool writePacket(const uint8_t* packet, size_t length, const timespec& stamp);

protected:
    kyv::platform::FileHandle m_file;
};

/*
 * Writes a pcap file: create() opens it and puts down the 24-byte file header, then each
 * writePacket() adds a 16-byte record header and the packet. Both work on the same handle, so
 * create() must have succeeded first. Numbers go through put16 and put32, which store the low byte
 * first whatever the host's byte order.
 */
#include "core/protection/PktCapFile.h"

#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <vector>

namespace {

void put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

bool PktCapFile::create(const std::string& path)
{
    using kyv::platform::FileHandle;
    KYV_LOG(LOG_INFO, "PktCapFile: creating file for packet capture: " + path);
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateOrTruncate;
    std::error_code error;
    m_file = FileHandle::open(kyv::platform::WinPath::toHost(path), options, error);
    if (!m_file.valid()) {
        KYV_LOG(LOG_WARN, "PktCapFile: ERROR: failed to create capture file: " + path + ": " + error.message());
        return false;
    }
    // Bytes 8 to 15 stay zero: time zone offset and stamp accuracy, as the stamps are UTC.
    uint8_t header[24] = {};
    // Stored as D4 C3 B2 A1, from which a reader learns the byte order and that the stamps are in
    // microseconds.
    put32(header, 0xA1B2C3D4u);
    put16(header + 4, 2);
    put16(header + 6, 4);
    put32(header + 16, kSnapshotLength);
    put32(header + 20, kLinkTypeRaw);
    size_t written = 0;
    if (!m_file.writeAll(header, sizeof header, written, error)) {
        KYV_LOG(LOG_WARN, "PktCapFile: ERROR: failed writing header to capture file: " + path + ": " + error.message());
        return false;
    }
    return true;
}

// Header and packet go out in one write, so that a reader never finds a
// record header without its bytes behind it.
bool PktCapFile::writePacket(const uint8_t* packet, size_t length, const timespec& stamp)
{
    std::vector<uint8_t> record(16 + length);
    put32(record.data(), static_cast<uint32_t>(stamp.tv_sec));
    // The format wants microseconds: 123456789 ns becomes 123456.
    put32(record.data() + 4, static_cast<uint32_t>(stamp.tv_nsec / 1000));
    // Captured and original length are both set to the number of bytes received.
    put32(record.data() + 8, static_cast<uint32_t>(length));
    put32(record.data() + 12, static_cast<uint32_t>(length));
    std::copy(packet, packet + length, record.begin() + 16);
    std::error_code error;
    size_t written = 0;
    if (!m_file.writeAll(record.data(), record.size(), written, error)) {
        // The count of bytes written tells which part failed: below 16 the record header was
        // incomplete.
        KYV_LOG(LOG_WARN, std::string(written < 16 ? "PktCapFile: ERROR: failed writing packet header to capture file: " : "PktCapFile: ERROR: failed writing packet to capture file: ") + error.message());
        return false;
    }
    return true;
}

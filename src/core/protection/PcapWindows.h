#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <time.h>

// Short captures of the IPv4 traffic of the primary and the tunnel adapter
// while a tunnel comes up, written as classic pcap files into the log folder
// when the setting "enablePacketCap" is "1".

// One entry of a capture's filter list; 0 matches anything.
struct CaptureFilter {
    uint32_t address = 0; // first address byte most significant
    uint16_t port = 0;
    uint8_t protocol = 0;
};

// What a capture reads from a packet's IPv4 header; unfilled fields are 0.
struct IPv4PacketInfo {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t headerLength = 0;
    uint8_t protocol = 0;
    uint16_t flagsAndOffset = 0;
    uint16_t totalLength = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint8_t icmpType = 0;
};

// How long a capture may run and how many packets it writes; the clock and
// the longest wait for a packet are there for tests.
struct CaptureLimits {
    int64_t seconds = 64;
    uint64_t packets = 1024;
    int waitMs = 5000;
    // UTC now; false when the time cannot be read.
    std::function<bool(timespec&)> clock;
};

constexpr const char* kCaptureFolder = "c:\\ProgramData\\KYV Connect\\log\\";
constexpr const char* kPrimaryCapturePrefix = "primaryadapter.";
constexpr const char* kTunnelCapturePrefix = "kyvadapter.";

void startPrimaryAdapterCapture(const std::string& address);
void startTunnelAdapterCapture(const std::string& address);
// Starts a detached capture when "enablePacketCap" is exactly "1".
void startCaptureIfEnabled(const std::string& address, const std::string& prefix,
                           const std::vector<CaptureFilter>& filters);
// One whole capture and the clean-up of old files after it, on this thread.
void startCapture(const std::string& address, const std::string& prefix, const std::vector<CaptureFilter>& filters,
                  const CaptureLimits& limits = {});
// prefix + the UTC time as "%Y-%m-%dT%H.%M.%S" + ".pcap"; raises
// std::runtime_error "gmtime failed" or "strftime failed".
std::string makeCaptureFileName(const std::string& prefix);

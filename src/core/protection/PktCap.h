#pragma once

#include "core/protection/PcapWindows.h"
#include "core/protection/PktCapFile.h"
#include "platform/sockets/CaptureSocket.h"

#include <memory>
#include <string>
#include <vector>

// One capture: the file, then a raw socket in receive-all mode on the
// address, then packets until the time or packet limit or the first error.
class PktCap : public PktCapFile {
public:
    PktCap(std::string path, std::string address, const CaptureLimits& limits);

    void setFilters(const std::vector<CaptureFilter>& filters) { m_filters = filters; }
    // True only when the file, the socket and the capture all succeeded.
    bool run();

    static bool parseIPv4Header(const uint8_t* packet, size_t length, IPv4PacketInfo& info);
    // Whether the list keeps the packet (an empty list keeps all).
    static bool kept(const std::vector<CaptureFilter>& filters, const IPv4PacketInfo& info);

private:
    bool openSocket();
    bool capture();

    std::string m_path;
    std::string m_address;
    CaptureLimits m_limits;
    std::unique_ptr<kyv::platform::CaptureSocket> m_socket;
    std::vector<CaptureFilter> m_filters;
};

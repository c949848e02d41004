#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The Windows event log of the simulated host (ReportEvent on an event
// source of the local machine), kept in the host state so that tools and
// tests see the events every program wrote. Which sources are installed is
// the registry's business, as on Windows: opening a source never needs it.
class EventLog {
public:
    static constexpr uint16_t kError = 0x0001;
    static constexpr uint16_t kWarning = 0x0002;
    static constexpr uint16_t kInformation = 0x0004;

    // The registry key under HKLM that holds the Application log's sources.
    static constexpr const char* kApplicationSources = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

    struct Event {
        long long id = 0;          // record number, in writing order
        std::string source;
        uint16_t type = kInformation;
        uint32_t eventId = 0;
        std::string text;
        long long time = 0;        // Unix seconds
    };

    // Win32 error codes; 1 (invalid function) when the host state fails.
    static uint32_t report(std::string_view source, uint16_t type, uint32_t eventId, std::string_view text);
    // The source's events, oldest first; every source for an empty name.
    static std::vector<Event> events(std::string_view source = {});
};

} // namespace kyv::platform

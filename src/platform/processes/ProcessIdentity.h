#pragma once

#include <cstdint>
#include <filesystem>

namespace kyv::platform {

// Who the calling program is, as GetCurrentProcessId, GetCurrentThreadId and
// GetModuleFileName(NULL) tell a Windows program.
class ProcessIdentity {
public:
    static uint32_t processId();
    static uint32_t threadId();

    // The host path of the running program's own image; empty when unknown.
    static std::filesystem::path imagePath();
};

} // namespace kyv::platform

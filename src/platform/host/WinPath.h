#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kyv::platform {

// Maps Windows path texts onto the simulated root and back. Only code that
// opens files translates; logs, messages and stored files keep Windows texts.
class WinPath {
public:
    // "C:\Program Files\KYV Connect\log" -> "$KYV_SIM_ROOT/C/Program Files/KYV Connect/log".
    // Drive letters and components match existing entries case-insensitively;
    // components that do not exist yet keep the case given. Both '\' and '/'
    // separate. A relative path stays relative (to the working folder).
    static std::filesystem::path toHost(std::string_view windowsPath);

    // The Windows text of a host path under the root ("C:\..."); a path
    // outside the root is returned with backslashes.
    static std::string toWindows(const std::filesystem::path& hostPath);

    // True when the text names a drive ("C:..."), a UNC share or a rooted path.
    static bool isAbsolute(std::string_view windowsPath);
};

} // namespace kyv::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sys {

// Facts about the Windows host and its processes, domain and certificates.
class SystemInformation {
public:
    // "major.minor.build", for example "10.0.22631".
    static Result<std::string> OSVersion();
    // "Workstation" for product type 1, otherwise "Server".
    static Result<std::string> OSDistro();
    // "arm64" on an ARM64 kernel of Windows 11 or later, otherwise "x64".
    static Result<std::string> CPUArch();
    // "Mozilla/5.0 (Windows NT 10.0; Win64; <arch>)".
    static std::string UserAgentPrefix();

    static Result<std::int64_t> GetProcessPid(const std::string& imageName);
    static Result<std::string> GetProcessUser(const std::string& imageName);
    // Terminates the first process of that image name with exit code 1.
    static Error KillProcess(const std::string& imageName);

    static Result<bool> DeviceInDomain();

    // Whether now lies within the first PEM block's certificate validity (both ends inclusive).
    static Result<bool> IsCertValid(std::chrono::system_clock::time_point now, std::string_view pem);
};

} // namespace kyv::agent::sys

#pragma once

#include <filesystem>
#include <string>

namespace kyv::platform {

// The folder that holds one simulated Windows machine. Every program and tool
// of the product reads it from KYV_SIM_ROOT, so all of them see one host.
class SimRoot {
public:
    static constexpr const char* kEnvName = "KYV_SIM_ROOT";

    // The current root; without KYV_SIM_ROOT, "$HOME/.kyv-sim".
    static std::filesystem::path path();

    // Where the simulated facilities keep their shared state.
    static std::filesystem::path hostDir();

    // The root's own address in 127.0.0.0/8, from a hash of its path as
    // written, normalised ("a/./b//" and "a/b" are one root; the file system
    // is not asked, so every account gets the same): the machine's local
    // host. Roots side by side share the host's one loopback, so servers of
    // two roots on one port never take each other's clients.
    static std::string loopbackAddress();
};

} // namespace kyv::platform

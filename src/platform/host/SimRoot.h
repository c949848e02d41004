#pragma once

#include <filesystem>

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
};

} // namespace kyv::platform

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kyv::platform {

// The machine's trusted root certificates, which TLS clients check server
// certificates against. The simulated machine trusts the host's system roots
// until a root is added; from then on its own bundle (the system roots plus
// the added ones) lives in the simulated root.
class MachineCertStore {
public:
    // The simulated machine's bundle, or nothing while it trusts the system roots.
    static std::optional<std::filesystem::path> rootBundle();

    // Trusts one more root (PEM text).
    static bool addRoot(std::string_view pem);
};

} // namespace kyv::platform

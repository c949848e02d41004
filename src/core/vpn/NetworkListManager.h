#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failed call of the Network List Manager, with its result code.
class ComError : public std::runtime_error {
public:
    explicit ComError(int32_t result);
    int32_t result() const { return m_result; }

private:
    int32_t m_result;
};

// The Windows Network List Manager as the tunnel's network category needs
// it: the connected networks, the one of an adapter and its category.
class NetworkListManager {
public:
    static constexpr uint32_t kCategoryPrivate = 1;
    static constexpr uint32_t kCategoryDomainAuthenticated = 2;

    struct Network {
        std::string description;
        std::vector<std::string> connectionAdapterIds;
    };

    // Raises ComError when the manager cannot be created.
    static std::unique_ptr<NetworkListManager> NetworkListManagerImpl();

    // The connected networks; raises ComError.
    std::vector<Network> GetNetworks();
    // The network whose description is the alias and one of whose
    // connections carries the alias's adapter GUID; only the first network
    // by description is examined. ComError passes through.
    std::optional<Network> GetNetwork(const std::string& alias);
    // The braced GUID of the IPv4 adapter of that friendly name (case
    // ignored); the all-zero GUID when none.
    static std::string getAdapterGuid(const std::string& alias);
    // True when the adapter's network has the category Domain (domain) or
    // Private afterwards; the manager may be null.
    static bool SetNetworkConnectionProfile(NetworkListManager* manager, const std::string& alias, bool domain);

    static constexpr const char* kZeroGuid = "{00000000-0000-0000-0000-000000000000}";

private:
    NetworkListManager() = default;
};

// Null, after logging why, when the manager cannot be created.
std::unique_ptr<NetworkListManager> createNetworkListManager();

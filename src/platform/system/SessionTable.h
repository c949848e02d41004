#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The Remote Desktop Services sessions of the simulated host and the
// machine's primary domain, as WTSEnumerateSessions, WTSQuerySessionInformation
// and DsRoleGetPrimaryDomainInformation report them. Seeded by the simulator
// (`kyvsim session`); a fresh host has no sessions and no domain.
class SessionTable {
public:
    // WTS_CONNECTSTATE_CLASS.
    static constexpr uint32_t kActive = 0;
    static constexpr uint32_t kConnected = 1;
    static constexpr uint32_t kDisconnected = 4;
    static constexpr uint32_t kListen = 6;

    struct Session {
        uint32_t id = 0;
        uint32_t state = kActive;
        std::string user;
        std::string domain;
    };

    // In session id order.
    static std::vector<Session> sessions();
    // Adds the session or replaces the one with the same id.
    static void set(const Session& session);
    // False when no session had that id.
    static bool remove(uint32_t id);

    // The primary domain's DNS name; empty when the machine is in none.
    static std::string primaryDomainDns();
    static void setPrimaryDomainDns(const std::string& name);
};

} // namespace kyv::platform

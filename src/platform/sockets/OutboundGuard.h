#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// Every packet the programs send to an address of their own choosing passes
// here first. Loopback and the addresses of network namespaces that the
// simulated host or a test makes (198.18.0.0/15, the tunnel addresses in
// 192.0.0.0/29) are sent for real; any other destination is answered by the
// simulated host from its reachability table (unreachable unless seeded)
// and journaled, and nothing is sent.
class OutboundGuard {
public:
    enum class Verdict { Send,
                         Reachable,
                         Unreachable };

    // The verdict for one attempt: kind is what would be sent ("icmp",
    // "tcp", "udp", "http", "dns" for a name to look up), port 0 where none
    // applies. Text that is no
    // IPv4 or IPv6 address is never sent and counts as unreachable.
    static Verdict check(std::string_view kind, std::string_view address, int port);

    // True for the destinations that real packets may go to.
    static bool mayReallySend(std::string_view address);

    // Seeds the table; unset addresses are unreachable.
    static void setReachable(std::string_view address, bool reachable);
    static void forget(std::string_view address);
    struct Reachability {
        std::string address;
        bool reachable = false;
    };
    static std::vector<Reachability> table();

    struct Attempt {
        std::string program; // the sending program's image name
        std::string kind;
        std::string address;
        int port = 0;
        std::string verdict; // "reachable" | "unreachable"
    };
    // Every answered attempt, oldest first (sent ones are not journaled).
    static std::vector<Attempt> journal();
    static void clearJournal();
};

} // namespace kyv::platform

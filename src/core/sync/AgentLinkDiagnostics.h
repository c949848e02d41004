#pragma once

#include <functional>
#include <string>

struct json_object;

namespace velto::core {
class Heartbeater;
}

// The report on the link to the agent's local bridge that the vital signs
// carry: the stored port and whether it listens and answers, the identifier,
// the wrapped CA and whether it unwraps (never the certificate itself), and
// the heartbeat's counters.
class AgentLinkDiagnostics {
public:
    struct Sources {
        std::string timestamp;
        std::string udid;
        // Null when the heartbeat was not created.
        const velto::core::Heartbeater* heartbeat = nullptr;
        // The bridge CA from the wrapped text and the identifier; empty when it does not unwrap.
        std::function<std::string(const std::string& udid, const std::string& wrapped)> unwrap;
        // Whether the agent's program runs.
        std::function<bool()> agentRunning;
    };

    // A new object the caller releases; never null.
    static json_object* build(const Sources& sources);

    // "Success: WinAPI - Operation completed" or an "Error: ..." text; a
    // connection in progress is given a short time to complete.
    static std::string checkLocalPortConnect(const std::string& address, int port);
    // True when nothing listens on exactly this port.
    static bool checkPortListening(int port);

    static constexpr int kConnectTimeoutMs = 1000;
};

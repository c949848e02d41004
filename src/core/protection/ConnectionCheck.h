#pragma once

#include "common/StopFlag.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// One check run of the connection quality check: a ping through the tunnel
// that lasts until it is stopped, and the thread that reads its output. Once
// a second the output is scanned for time-outs (the ICMP health check); every
// ten seconds the cycle's latency, jitter and loss become a quality, sent to
// the back end in the first cycle and every seventh after it and worked out
// locally in between.
class ConnectionCheck {
public:
    static constexpr const char* kTarget = "192.0.0.1";
    static constexpr int kSecondsPerCycle = 10;
    static constexpr int kLocalCycles = 6;

    // The home policy's values; the home-policy thread writes them meanwhile.
    struct Policy {
        const std::atomic<bool>& icmpHealthCheck;
        const std::atomic<int32_t>& icmpHealthCheckTimeoutSeconds;
        const std::atomic<int32_t>& icmpHealthCheckFailCount;
        const std::atomic<int32_t>& httpHealthCheck;
        const std::atomic<bool>& showQuality;
    };
    struct Members {
        StopFlag& stop;
        std::atomic<bool>& healthCheckPingTimeout;
        std::atomic<int64_t>& lastReconnectTime;
        // The current quality; only the output thread writes and reads them.
        std::string& qualityText;
        std::string& qualityColor;
    };
    struct Hooks {
        // Runs the command line until stop is set, the process exits or the
        // command ends by itself, appending what it prints under mutex.
        std::function<void(const std::string& commandLine, std::string& output, std::string& errorOutput,
                           std::mutex& mutex)>
            runPing;
        // One second of the cycle; returns early once ended() is true.
        std::function<void(const std::function<bool()>& ended)> sleepSecond;
        // Told once the ping has ended, so that a sleepSecond under way can
        // end at once; unset, sleepSecond looks at ended() by itself.
        std::function<void()> pingEnded;
        std::function<bool()> exiting;
        // The phase is Connected.
        std::function<bool()> connected;
        // The connection manager exists and its status word is not Reconnecting.
        std::function<bool()> countTimeouts;
        std::function<std::string(const std::string& commandLine)> runCommand;
        std::function<int64_t()> now;
        std::function<void()> reconnect;
        std::function<void()> httpHealthChecks;
        // Refreshes and answers the device's processor use in percent.
        std::function<double()> cpuUsage;
        std::function<std::string()> publicAddress;
        std::function<void()> updatePublicAddress;
        // The statistics go through the agent's bridge while its link is
        // usable, else straight to the back end.
        std::function<bool()> agentLinkEnabled;
        std::function<std::string(const std::string& record, uint32_t& status)> postToAgent;
        // The answer's body, empty on failure.
        std::function<std::string(const std::string& record)> postDirect;
        std::function<void(const std::string& quality)> notifyQuality;
    };

    ConnectionCheck(Policy policy, Members members, Hooks hooks)
        : m_policy(policy), m_members(members), m_hooks(std::move(hooks))
    {
    }

    // Returns when the ping has ended and the output thread has been joined.
    void run(const std::string& target, const std::string& closestServer);

    // "ping -t -w MS TARGET": the wait comes from the back end, so it is
    // kept within what the 32-bit millisecond count holds.
    static std::string pingCommandLine(int32_t timeoutSeconds, const std::string& target);
    // The statistics record, its members in the order the back end reads them.
    static std::string statisticsRecord(const std::string& clientIp, const std::string& hostIp, int latency,
                                        double jitter, int loss, double cpu);
    // A ping this service left behind: the image file is ping.exe (case
    // ignored) and the command line names one of its targets as a whole word.
    static bool isLeftoverPing(const std::string& image, const std::string& commandLine);
    // Ends the pings an earlier run of the service left behind; one warning
    // when the process list cannot be had.
    static void endLeftoverPings();
    // {"text", "color"} as JSON text.
    static std::string qualityText(const std::string& text, const std::string& color);

private:
    struct RunState;
    void outputThread(RunState& state);
    bool runCycle(RunState& state, int& timeoutCount);
    bool icmpFailure();
    bool statisticsExchange(int latency, double jitter, int loss, double cpu);

    Policy m_policy;
    Members m_members;
    Hooks m_hooks;
    std::string m_closestServer;
};

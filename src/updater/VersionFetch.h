#pragma once

#include "corelib/KYVHTTP.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The retries of one version check: the attempts, their time-outs and the
// waits between them. Everything it needs of the updater comes in as
// callbacks, so the schedule can be followed without a back end or a clock.
// The attempt index outlives a check: it goes back to 0 only after a valid
// reply (resetAttempts).
class VersionFetch {
public:
    static constexpr std::array<int32_t, 8> kTimeoutsMs{10000, 10000, 20000, 20000, 30000, 30000, 30000, 30000};
    static constexpr std::array<int64_t, 8> kWaitsSeconds{0, 1, 2, 4, 8, 8, 8, 60};
    static constexpr uint32_t kLastAttempt = 7;
    static constexpr std::chrono::milliseconds kSleepStep{500};

    struct Hooks {
        std::function<ApiResponse(const ApiRequest&)> send;
        std::function<void(std::chrono::milliseconds)> sleep;
        // The process is exiting or the thread was told to stop.
        std::function<bool()> ended;
        std::function<bool()> disabled;
        std::function<std::string()> url;
        std::function<void()> readSettings;
    };

    explicit VersionFetch(Hooks hooks);

    // The final answer of a check, or none when the thread must end.
    std::optional<ApiResponse> normalPath(int jitter);
    std::optional<ApiResponse> testPath(int jitter, const std::string& versionPath);
    // After a reply that is not a usable release: the wait, then a new
    // check. False when the thread must end.
    bool retryAfterInvalid(int jitter, const ApiResponse& response);
    // After a canned answer that is no usable reply: a failed attempt's
    // wait, so that check does not follow check at once.
    bool waitAfterUnusable(int jitter);

    void resetAttempts() { m_attempt = 0; }
    uint32_t attempt() const { return m_attempt; }

    static bool isUsable(const ApiResponse& response)
    {
        return response.isSuccess() && !response.getBody().empty();
    }

private:
    ApiResponse sendAttempt(const std::string& url, const std::string& responseFile);
    int64_t failedWait(int jitter) const { return kWaitsSeconds[m_attempt] + jitter; }
    void logFailure(int64_t wait) const;
    void raiseAttempt();
    // Sleeps in steps, leaving early when the thread must end; false then.
    bool sleepSeconds(int64_t seconds);

    Hooks m_hooks;
    uint32_t m_attempt = 0;
};

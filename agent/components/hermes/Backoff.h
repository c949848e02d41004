#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::hermes {

// Caps of the random delay per back-off key; a key without a row gets the
// one-hour default and a warning.
const std::map<std::string, std::chrono::seconds>& MaxBackoffTimesInSecondsMap();

struct inProgressRequest {
    std::chrono::steady_clock::time_point backOffDate;
    int attempts = 0;
};

// How many requests of each back-end API failed in a row and before when no
// new one may start. In memory only; every agent start begins empty.
class backoffManager {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int maxAttempts = 10;

    struct Options {
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // The base of the exponential delay: the n-th failure waits below
        // 2^(n-1) units. A second in the agent; tests shrink it.
        Clock::duration unit = std::chrono::seconds(1);
    };

    backoffManager();
    explicit backoffManager(Options options);

    // Time left until the key's date; 0 without an entry or once it passed.
    Clock::duration CheckForExistingBackoff(const std::string& key);
    void FailedRequest(const std::string& key, std::int64_t retryAfterSeconds, const Error& failure);
    void PassedRequest(const std::string& key);

    // A copy of the key's entry, for inspection.
    std::optional<inProgressRequest> entry(const std::string& key);

private:
    Clock::time_point calculateBackoffDate(int attempt, std::chrono::seconds cap);
    static std::chrono::seconds capOf(const std::string& key);

    Options options_;
    std::mutex mtx;
    std::map<std::string, inProgressRequest> requestsInProgess;
    std::mt19937_64 randSeed;
};

backoffManager NewBackoffManager();

} // namespace kyv::agent::hermes

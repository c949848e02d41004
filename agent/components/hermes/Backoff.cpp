/*
 * Decides how long a back-end API rests after failed requests and keeps that state per key in
 * memory. A failure raises the key's attempt count and sets a date; a success lowers the count or
 * drops the entry. Callers ask for the time left, send their request and then report its outcome,
 * while one mutex guards the map and the random generator.
 */
#include "agent/components/hermes/Backoff.h"

#include <algorithm>

#include "agent/logger/Logger.h"

namespace kyv::agent::hermes {

using namespace std::chrono_literals;

const std::map<std::string, std::chrono::seconds>& MaxBackoffTimesInSecondsMap()
{
    static const std::map<std::string, std::chrono::seconds> caps = {
        {"v1/agent/analyzers", 2h},    {"v1/agent/certificate", 1h}, {"v1/agent/conCerts", 1h},
        {"v3/agent/elasticfile", 1h},  {"v2/agent/home", 30min},     {"v1/agent/identity", 10min},
        {"v2/agent/lzt", 20min},       {"v3/agent/ovpnfile", 10min}, {"v1/agent/polltimes", 2h},
        {"v1/agent/servername", 2h},   {"v1/agent/subscription", 30min}, {"v1/agent/tunnelWFP", 2h},
        {"v1/agent/update", 2h},       {"v1/agent/users", 1h},       {"v2/agent/version", 2h},
        {"v1/agent/vitalsigns", 1h},   {"v1/agent/wireguardfile", 10min}, {"downloadfile", 2h},
    };
    return caps;
}

backoffManager::backoffManager() : backoffManager(Options{}) {}

backoffManager::backoffManager(Options options) : options_(std::move(options))
{
    // Two 32-bit draws form one 64-bit value that is mixed with the clock, so that agents started
    // in the same second draw different delays.
    std::random_device source;
    const std::uint64_t drawn = (static_cast<std::uint64_t>(source()) << 32) | source();
    const auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::seed_seq seeds{static_cast<std::uint32_t>(drawn), static_cast<std::uint32_t>(drawn >> 32),
                        static_cast<std::uint32_t>(unixSeconds), static_cast<std::uint32_t>(unixSeconds >> 32)};
    randSeed.seed(seeds);
}

// backoffManager holds a mutex and can be neither copied nor moved; this works because the
// returned temporary is built directly in the caller's object.
backoffManager NewBackoffManager()
{
    return backoffManager();
}

// Zero stands for a key without a row.
std::chrono::seconds backoffManager::capOf(const std::string& key)
{
    const auto& caps = MaxBackoffTimesInSecondsMap();
    auto it = caps.find(key);
    return it == caps.end() ? 0s : it->second;
}

// Draws a random delay below the smaller of the cap and 2^(attempt-1) units. With one-second
// units, attempt 4 and a cap of 10 minutes, the bound is 8 s and the date lies less than 8 s
// ahead. The caller must hold mtx, since the draw changes randSeed.
backoffManager::Clock::time_point backoffManager::calculateBackoffDate(int attempt, std::chrono::seconds cap)
{
    attempt = std::clamp(attempt, 1, 30);
    if (cap <= 0s) cap = 1h;
    const auto exponential = options_.unit * (std::int64_t{1} << (attempt - 1));
    const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(cap), exponential));
    std::chrono::nanoseconds delay{0};
    if (bound.count() > 0) {
        // The distribution includes both ends, hence the minus one; a bound of zero would reverse
        // the range.
        std::uniform_int_distribution<std::int64_t> draw(0, bound.count() - 1);
        delay = std::chrono::nanoseconds(draw(randSeed));
    }
    return options_.now() + std::chrono::duration_cast<Clock::duration>(delay);
}

backoffManager::Clock::duration backoffManager::CheckForExistingBackoff(const std::string& key)
{
    std::lock_guard lock(mtx);
    auto it = requestsInProgess.find(key);
    if (it == requestsInProgess.end()) return Clock::duration::zero();
    const auto left = it->second.backOffDate - options_.now();
    // An entry whose date has passed stays in the map, because the next failure counts on from its
    // attempts.
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void backoffManager::FailedRequest(const std::string& key, std::int64_t retryAfterSeconds, const Error& failure)
{
    logger::info("FailedRequest: marking failure for api", {{"api", key}, {"err", failure}});
    std::lock_guard lock(mtx);
    inProgressRequest next;
    auto it = requestsInProgess.find(key);
    next.attempts = std::min((it == requestsInProgess.end() ? 0 : it->second.attempts) + 1, maxAttempts);
    if (retryAfterSeconds >= 1) {
        // The back end's own wait, exactly (a date beyond the clock's range is clamped).
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max() / 2);
        next.backOffDate = options_.now() + std::chrono::seconds(std::min<std::int64_t>(retryAfterSeconds, limit.count()));
    } else {
        const auto cap = capOf(key);
        if (cap <= 0s) logger::warn("FailedRequest: invalid max backoff", {{"api", key}, {"backoff", cap}});
        next.backOffDate = calculateBackoffDate(next.attempts, cap);
    }
    requestsInProgess[key] = next;
}

void backoffManager::PassedRequest(const std::string& key)
{
    std::lock_guard lock(mtx);
    auto it = requestsInProgess.find(key);
    if (it == requestsInProgess.end()) return;
    // A success takes back one failure instead of clearing the history: 3 attempts become 2 with a
    // new date less than 2 units ahead, so the next caller may still wait.
    if (it->second.attempts <= 1) {
        requestsInProgess.erase(it);
        return;
    }
    it->second.attempts -= 1;
    it->second.backOffDate = calculateBackoffDate(it->second.attempts, capOf(key));
}

std::optional<inProgressRequest> backoffManager::entry(const std::string& key)
{
    std::lock_guard lock(mtx);
    auto it = requestsInProgess.find(key);
    if (it == requestsInProgess.end()) return std::nullopt;
    return it->second;
}

} // namespace kyv::agent::hermes

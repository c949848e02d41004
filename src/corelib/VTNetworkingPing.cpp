/*
 * Judges whether a host answers, and how well, by running Windows' ping and reading the text it
 * prints. pingCheck starts a reader thread and then runs ping; the two share an output string
 * guarded by a mutex, and a stop flag the reader sets to end a ping that would otherwise go on.
 * The parsers take any captured output. Only checkPingOutputForTimeout carries state from call to
 * call: the time of its last count in lastTimeoutTime, and the count itself in a variable of its
 * caller.
 */
#include "corelib/VTNetworking.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTProcess.h"
#include "corelib/VTString.h"
#include "platform/system/SystemInfo.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace VTNetworking {

// 0 doubles as "not started": the first non-empty output given to checkPingOutputForTimeout
// replaces it with the current time.
int64_t lastTimeoutTime = 0;

namespace {

const std::string kPingPrefix = "ping -t -w ";
constexpr int kReplyWaitMs = 1000;

// Atomic because the clock may be set on one thread while another is reading the time.
std::atomic<PingClock> s_pingClock{nullptr};

int64_t now()
{
    // Loaded once into a local, so that a setPingClock(nullptr) arriving between the test and the
    // call cannot turn the call into one through null.
    PingClock clock = s_pingClock.load();
    return clock ? clock() : kyv::platform::SystemInfo::unixTime();
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The host goes into a command line: only an IPv4 address or a DNS name
// (letters, digits, '-' and '.') can reach it, so no argument rides along.
bool isPingableHost(const std::string& host)
{
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
        return true;
    // '-' is allowed inside a name but not in front, where ping would read the host as an option.
    // 253 characters is the longest DNS name in text form.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// The leading decimal number of text after blanks; empty when none.
std::optional<int> leadingNumber(const std::string& text)
{
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    long long value = 0;
    // Clamping at each digit keeps the product far inside long long however many digits follow:
    // past 2147483647 the value just stays there. A sign is no digit, so "-5" has already been
    // answered as empty.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min<long long>(value * 10 + (text[at] - '0'), INT32_MAX);
    return static_cast<int>(value);
}

// The latency of a line with "=": the second piece that holds "=" gives it
// ("bytes=32 time=23ms" reads 23).
std::optional<int> lineLatency(const std::string& line)
{
    bool first = true;
    for (const std::string& piece : VTString::split(line, " ")) {
        if (!contains(piece, "="))
            continue;
        if (first) {
            first = false;
            continue;
        }
        std::vector<std::string> parts = VTString::split(piece, "=");
        if (parts.size() < 2) {
            KYV_LOG(LOG_ERROR, "Got time= or equivalent with nothing after =");
            continue;
        }
        // A summary such as "Minimum = 22ms" has blanks around its "=", so the number is in
        // another piece and no latency comes out of it.
        return leadingNumber(VTString::trim(parts[1], "ms"));
    }
    return std::nullopt;
}

} // namespace

void setPingClock(PingClock clock)
{
    s_pingClock.store(clock);
}

bool pingCheck(const std::string& host, int timeoutSeconds)
{
    KYV_LOG(LOG_DEBUG, "pingCheck: Checking if we can ping " + host + " with timeout " + std::to_string(timeoutSeconds));
    if (!isPingableHost(host)) {
        KYV_LOG(LOG_ERROR, "pingCheck: not an IPv4 address or host name, not pinging: " + host);
        return false;
    }
    bool result = false;
    // These locals are handed to the reader by reference, so each path that started the thread
    // must join it before returning.
    StopFlag stop;
    std::string output;
    std::string errorOutput;
    std::mutex mutex;
    Conditional running;

    std::thread reader;
    try {
        // Started before ping, because the call that runs ping lasts until stop is set, and the
        // reader is what sets it.
        reader = std::thread(processOutputThread, std::cref(timeoutSeconds), std::ref(result), std::ref(stop),
                             std::ref(mutex), std::cref(output));
    } catch (const std::system_error& error) {
        KYV_LOG(LOG_WARN, "pingCheck: system_error exception from process ping output thread creation, code:" + std::to_string(error.code().value()) + " meaning: " + error.what());
        // Nothing would stop ping without its reader.
        return false;
    }
    VTProcess::runUntilStopped(kPingPrefix + std::to_string(kReplyWaitMs) + " " + host, stop, running, output, errorOutput,
                               mutex, false);
    KYV_LOG(LOG_DEBUG, "pingCheck: joining processOutputThread");
    // After the join the reader can no longer write, so result is read without the mutex.
    reader.join();
    return result;
}

void processOutputThread(const int& timeoutSeconds, bool& result, StopFlag& stop, std::mutex& mutex,
                         const std::string& output)
{
    KYV_LOG(LOG_DEBUG, "pingCheck: processOutputThread: start");
    // With timeoutSeconds 3 there are at most three checks, after about 1, 2 and 3 seconds. With 0
    // or less there is none, and stop is set at once.
    for (int t = 0; t < timeoutSeconds && !result; ++t) {
        if (isExiting())
            break;
        // The second is waited in tenths that also watch for process exit. Every way out of this
        // function must set stop, or ping would keep running.
        for (int tenth = 0; tenth < 10; ++tenth) {
            if (waitForExit(std::chrono::milliseconds(100))) {
                stop.exchange(true);
                return;
            }
        }
        KYV_LOG(LOG_DEBUG, "pingCheck: Checking ping output for timeout t: " + std::to_string(t));
        std::string copy;
        {
            // Only the copy is made under the lock, so parsing and logging don't hold up the side
            // that appends output. The whole text is scanned again each time, so a line that was
            // half written at one check is seen complete at the next.
            std::lock_guard lock(mutex);
            copy = output;
        }
        if (checkPingOutputForSuccess(copy)) {
            stop.exchange(true);
            result = true;
        }
    }
    stop.exchange(true);
}

bool checkPingOutputForSuccess(const std::string& output)
{
    size_t i = 0;
    for (const std::string& line : VTString::split(output, "\n")) {
        const std::string lowered = lower(line);
        KYV_LOG(LOG_TRACE, "checkPingOutputForSuccess: Checking line " + std::to_string(i++) + " for success. Line: " + lowered);
        if (contains(lowered, "=") && contains(lowered, ":") && contains(lowered, "byte")) {
            if (VTString::split(lowered, ":").size() < 2) {
                KYV_LOG(LOG_DEBUG, "Got line with = and : but nothing after : skipping");
                continue;
            }
            KYV_LOG(LOG_DEBUG, "checkPingOutputForSuccess: success: " + lowered);
            return true;
        }
        KYV_LOG(LOG_DEBUG, "checkPingOutputForSuccess: fail: " + lowered);
    }
    return false;
}

bool checkPingOutputForTimeout(const std::string& output, int maxTimeouts, int& timeoutCount, int intervalSeconds)
{
    if (output.empty())
        return false;
    // Starting the clock here means the first time-out line counts only once more than
    // intervalSeconds have passed since the first call.
    if (lastTimeoutTime == 0)
        lastTimeoutTime = now();
    size_t i = 0;
    for (const std::string& line : VTString::split(output, "\n")) {
        KYV_LOG(LOG_TRACE, "checkPingOutputForTimeout: Checking line " + std::to_string(i++) + " for timeout. Line: " + line);
        if (contains(line, "=") && contains(line, ":")) {
            if (VTString::split(line, ":").size() < 2) {
                KYV_LOG(LOG_DEBUG, "checkPingOutputForTimeout: Got line with = and : but nothing after : skipping");
                continue;
            }
            if (timeoutCount >= 2)
                KYV_LOG(LOG_DEBUG, "checkPingOutputForTimeout: Got line with = and : clearing timeout count to 0");
            // Only the count is cleared. lastTimeoutTime stays, so the next time-out still keeps
            // its distance from the last one counted.
            timeoutCount = 0;
            continue;
        }
        // Whatever is left after replies, blank lines and ping's heading counts as a time-out,
        // whatever its wording; an "unreachable" reply without "=" is included.
        const std::string trimmed = VTString::trim(line, " \t\r\n");
        if (trimmed.empty() || contains(line, "Pinging") || contains(line, "PING"))
            continue;
        const int64_t current = now();
        // The comparison is strict: with an interval of 5 and a last count at 100, a line seen at
        // 105 is ignored and one at 106 counts. Several time-out lines in one output therefore
        // normally add one, not one each.
        if (lastTimeoutTime < current - intervalSeconds) {
            ++timeoutCount;
            lastTimeoutTime = current;
            KYV_LOG(LOG_DEBUG, "checkPingOutputForTimeout: Found timeout line, timeoutCount is now " + std::to_string(timeoutCount) + " line: " + line);
            if (timeoutCount >= maxTimeouts) {
                KYV_LOG(LOG_DEBUG, "checkPingOutputForTimeout: FAIL max timeout count");
                return true;
            }
        }
    }
    return false;
}

void getPingLatency(const std::string& output, double& jitter, int& percentLost, int& averageLatency)
{
    if (output.empty()) {
        KYV_LOG(LOG_WARN, "Ping didn't produce any output, leaving latency as -1 invalid value");
        return;
    }
    std::vector<int> latencies;
    int lost = 0;
    size_t index = 0;
    for (const std::string& line : VTString::split(output, "\n")) {
        KYV_LOG(LOG_TRACE, "Reading ping output from line " + std::to_string(index++));
        KYV_LOG(LOG_TRACE, "Ping output line content: " + line);
        // Tested before "=" so that a lost packet is never searched for a latency. Sub-millisecond
        // replies, printed as "time<1ms", come next and are recorded as 0.
        if (contains(line, "timeout") || contains(line, "timed out")) {
            ++lost;
        } else if (contains(line, "<1ms")) {
            latencies.push_back(0);
        } else if (contains(line, "=")) {
            if (auto latency = lineLatency(line))
                latencies.push_back(*latency);
        }
    }
    // Without a single reply percentLost isn't written either, so total loss shows only in the
    // values the caller put there beforehand.
    if (latencies.empty()) {
        KYV_LOG(LOG_WARN, "Less than 1 latency found in ping output, leaving latency as -1 invalid value");
        KYV_LOG(LOG_WARN, "Here's the ping output we looked for latency (time= or time<) from: " + output);
        return;
    }
    const int64_t n = static_cast<int64_t>(latencies.size());
    int64_t sum = 0;
    int64_t steps = 0;
    for (size_t i = 0; i < latencies.size(); ++i) {
        sum += latencies[i];
        // Jitter is the mean difference between neighbouring replies. For 20, 30 and 25 the steps
        // are 10 + 5 = 15 over two gaps, so 7.5, and the average is 75 / 3 = 25. A lost packet
        // between two replies doesn't break the chain.
        if (i > 0)
            steps += std::llabs(static_cast<long long>(latencies[i]) - latencies[i - 1]);
    }
    averageLatency = static_cast<int>(sum / n);
    jitter = n == 1 || steps == 0 ? 0.0 : static_cast<double>(steps) / static_cast<double>(n - 1);
    // One loss beside three replies gives 100 * 1 / 4 = 25. Fractions are dropped, and lost + n
    // can't be 0 because n is at least 1 here.
    percentLost = static_cast<int>(100 * static_cast<int64_t>(lost) / (lost + n));
}

} // namespace VTNetworking

/*
 * Builds the environment a back-end job runs in and records what the job does to it. SetUp
 * installs process-wide clock and timing hooks, creates the verification state and the call
 * wrappers, and gives env pointers and callbacks to reach them; TearDown removes the process-wide
 * hooks before the base class is torn down. Sleeps and notices go into lists under one mutex, and
 * the helpers that query them take the same mutex and return copies or counts. Triggers, cache
 * refreshes and retry requests are arrays indexed by ApiId, which tests set and inspect directly.
 */
#pragma once

#include "corelib/bridge/CurlBridgeFixture.h"

#include "common/Conditional.h"
#include "core/server/KYVPhaseMachine.h"
#include "core/server/VTServer.h"
#include "core/sync/ApiJob.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace jobtest {

// One recorded notification; a null text is stored as an empty one, so a test cannot tell the two
// apart.
struct Notice {
    int code;
    int64_t value;
    std::string text;
};

// The calendar clock of the triggers' stamps, moved by the tests.
inline std::atomic<int64_t> fakeNow{1'800'000'000};
inline int64_t fakeClock()
{
    return fakeNow.load();
}

// What a back-end job uses of the server, built from the real parts: the
// HTTPS client against the test back end (and the agent's bridge), the
// phase machine, the verification state and the call wrappers. Waits are
// recorded and pass at once; the jitter is 3 seconds.
class JobFixture : public bridgetest::CurlBridgeFixture {
protected:
    static constexpr int kJitter = 3;

    void SetUp() override
    {
        CurlBridgeFixture::SetUp();
        phase.registerOnPhaseChange([] {});
        log = std::make_unique<httptest::LogFileCapture>(true);
        Conditional::setCalendarClock(&fakeClock);
        JobTiming::Hooks timing;
        timing.sleep = [this](std::chrono::milliseconds length) {
            std::lock_guard lock(mutex);
            sleeps.push_back(length);
            // onSleep gets the number of sleeps so far, this one included, and runs with the mutex
            // held. It must not call notice(), noticesWith(), secondSteps(), recordedSleeps() or
            // env.udid, which would lock the mutex again.
            if (onSleep)
                onSleep(sleeps.size());
        };
        // Fixed answers here and for random keep the recorded wait lengths repeatable.
        timing.jitter = [] { return kJitter; };
        timing.random = [] { return 0u; };
        JobTiming::set(timing);

        VerificationState::Hooks verify;
        verify.notify = [this](int code, int64_t value) { notice(code, value, nullptr); };
        verify.setPaused = [this] { phase.setPaused(); };
        verify.setConnecting = [this] { phase.setConnecting(); };
        // Null means that nothing asks to stay paused.
        verify.pauseReason = [this]() -> const char* { return userPaused ? "Staying paused because user paused" : nullptr; };
        verify.enableUI = [] { VTSettings::saveSetting("disableUI", "0"); };
        verify.stateChanged = [this] { stateChanged = true; };
        // Works on verifyFailed itself, since an atomic cannot be copied. That field is declared
        // earlier and so is destroyed after this object.
        verification = std::make_unique<VerificationState>(verifyFailed, verify);

        BackendCalls::Hooks calls;
        calls.notify = [this](int code, int64_t value, const char* text) { notice(code, value, text); };
        calls.startupOrConnecting = [this] { return phase.isStartupOrConnecting(); };
        calls.connectingOrPaused = [this] { return phase.isConnectingOrPaused(); };
        calls.retryNow = [this](ApiId id) { return takeRetryNow(id); };
        backendCalls = std::make_unique<BackendCalls>(*curl, calls);

        // Hands out the fixture's own trigger, so a test reads exactly what the job did to it. The
        // id is not range-checked here and must be a valid index below kApiCount.
        env.trigger = [this](ApiId id) -> Conditional& { return triggers[static_cast<size_t>(id)]; };
        env.udid = [this] {
            // The lock lets a test change udid under the same mutex while a job runs on another
            // thread.
            std::lock_guard lock(mutex);
            return udid;
        };
        env.initialized = [] { return true; };
        // env holds bare pointers and the fixture keeps ownership, so a job must be finished
        // before the fixture is destroyed.
        env.verification = verification.get();
        env.backend = backendCalls.get();
        env.client = curl.get();
        // Reads and clears in one step, so a raised flag is seen by one taker even when threads
        // compete for it.
        env.takeRefreshCache = [this](ApiId id) { return refreshCache[static_cast<size_t>(id)].exchange(false); };
        env.raiseRefreshCache = [this](ApiId id) { refreshCache[static_cast<size_t>(id)] = true; };
        env.afterServerError = [] { VTServer::sleepAMinuteOrTwo(); };
        env.retryNow = [this](ApiId id) { return takeRetryNow(id); };
    }

    void TearDown() override
    {
        // The sleep hook captures this fixture, so it has to be removed before the object is gone;
        // a later sleep would otherwise write to a destroyed list.
        JobTiming::reset();
        Conditional::setCalendarClock(nullptr);
        CurlBridgeFixture::TearDown();
    }

    void notice(int code, int64_t value, const char* text)
    {
        std::lock_guard lock(mutex);
        notices.push_back({code, value, text ? text : ""});
    }
    std::vector<Notice> noticesWith(int code)
    {
        std::lock_guard lock(mutex);
        std::vector<Notice> found;
        for (const Notice& notice : notices)
            if (notice.code == code)
                found.push_back(notice);
        return found;
    }
    // Serves both the call wrappers and env, so whichever asks first uses up the request. An id
    // out of range gives false instead of indexing outside the array.
    bool takeRetryNow(ApiId id)
    {
        if (id < 0 || id >= VTServer::kApiCount)
            return false;
        return retryNow[static_cast<size_t>(id)].exchange(false);
    }
    // Whole seconds slept, counting only the one-second steps.
    int64_t secondSteps()
    {
        std::lock_guard lock(mutex);
        // Sleeps of other lengths are left out: 1 s, 2 s and 1 s give 2, not 4.
        int64_t count = 0;
        for (auto length : sleeps)
            count += length == std::chrono::seconds(1) ? 1 : 0;
        return count;
    }
    std::vector<std::chrono::milliseconds> recordedSleeps()
    {
        std::lock_guard lock(mutex);
        return sleeps;
    }
    std::string logText() { return log->finish(); }
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        // The search moves on by one character, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    std::mutex mutex;
    std::unique_ptr<httptest::LogFileCapture> log;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(size_t)> onSleep;
    std::vector<Notice> notices;
    std::string udid = httptest::kUdid;
    std::array<Conditional, VTServer::kApiCount> triggers;
    std::array<std::atomic<bool>, VTServer::kApiCount> refreshCache{};
    std::array<std::atomic<bool>, VTServer::kApiCount> retryNow{};
    std::atomic<bool> verifyFailed{false};
    std::atomic<bool> stateChanged{false};
    bool userPaused = false;
    KYVPhaseMachine phase{Startup};
    std::unique_ptr<VerificationState> verification;
    std::unique_ptr<BackendCalls> backendCalls;
    JobEnvironment env;
};

} // namespace jobtest

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Whether the back end still accepts the device. A 401 from any job makes
// it unverified: the front ends are told (code 6 with 0), the phase goes to
// Paused and the user interface is enabled again; the next good reply makes
// it verified again and resumes connecting unless a pause reason holds.
// Each transition runs whole under one lock, so that two jobs answering at
// once leave the flag, the last notification and the phase in agreement.
class VerificationState {
public:
    struct Hooks {
        std::function<void(int code, int64_t value)> notify;
        std::function<void()> setPaused;
        std::function<void()> setConnecting;
        // The log line of the first pause reason that holds; null for none.
        std::function<const char*()> pauseReason;
        std::function<void()> enableUI;
        std::function<void()> stateChanged;
    };

    // failed is the server's flag, which other parts read without the lock.
    VerificationState(std::atomic<bool>& failed, Hooks hooks) : m_failed(failed), m_hooks(std::move(hooks)) { }

    void verifyNotActive();
    void verifyActive();
    bool isFailed() const { return m_failed; }
    // A successful enrolment: verified, without a phase move.
    void clear();

private:
    std::mutex m_mutex;
    std::atomic<bool>& m_failed;
    Hooks m_hooks;
};

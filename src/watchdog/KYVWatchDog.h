#pragma once

#include "common/ProductSettings.h"

#include "corelib/KYVServiceManager.h"
#include "corelib/KYVSocket.h"
#include "corelib/ServiceWait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// Keeps the core service answering: holds a service connection to its
// command socket, asks for the status every 30 s and restarts the service
// when the socket stays unreachable for 30 s or the core stops answering.
// One process-wide object, driven by the service's loop: a step runs when a
// setting changed, the socket's connection changed or the next limit came
// (the status request's 150 ticks are a deadline 30 s after the last one;
// while the core is unreachable every 200 ms tick is a step, a counted
// connect attempt); the counters and times are shared with the socket's
// notification thread.
class KYVWatchDog {
public:
    static constexpr std::chrono::milliseconds kTick{200};
    static constexpr int kStatusTicks = 150;
    static constexpr int kConnectFailureTicks = 150;
    static constexpr int64_t kSilenceSeconds = 45;
    static constexpr int64_t kStatusAnswerSeconds = 15;
    static constexpr int kSilencesBeforeRestart = 3;
    static constexpr int kMaxRestarts = 3;
    static constexpr uint32_t kStopTries = 120;
    // The core's own shutdown limit: a core still running after it will not
    // stop by being asked.
    static constexpr std::chrono::seconds kCoreStopLimit{60};
    static constexpr const char* kServiceName = "KYV WatchDog";
    static constexpr const char* kFailureActionsCommand =
        "sc failure \"KYV WatchDog\" reset= 432000  actions= restart/5000/restart/5000/restart/5000 ";
    static constexpr const char* kDeveloperSwitch = ProductSettings::kDeveloperSwitch;

    static KYVWatchDog& instance();
    static bool exists();
    // After the service loop: stops the socket and the logger, then
    // destroys the object.
    static void shutdown();

    void tick();
    // Until the next step is due (see above) or the process is exiting.
    void waitForNextStep();
    void onCoreNotification(const char* text);
    void restartCore();
    void runCommand(const std::string& commandLine);
    void readDeveloperSwitch();

    int restartCount() const { return m_restartCount; }

private:
    KYVWatchDog();
    ~KYVWatchDog();
    static void notificationTrampoline(void* user, const char* text);
    void clearWaitingForCore();
    ServiceWait::Clock::time_point nextStep() const;
    // Ends the core service's process when the restart's stop is still
    // waiting for it once the core's own shutdown limit has passed.
    void stopFrozenCore(uint32_t pid, const std::atomic<bool>& done);

    // Before the socket, whose connection callback wakes it.
    std::unique_ptr<ServiceWait> m_wait;
    std::unique_ptr<KYVSocket> m_socket;
    std::atomic<int> m_connectFailures{0};
    // When the status request is due (the service thread's own).
    ServiceWait::Clock::time_point m_statusDue;
    bool m_disabled = false;
    bool m_connected = false;
    std::atomic<int64_t> m_lastNotification{0};
    std::atomic<int64_t> m_lastStatusRequest{0};
    std::atomic<int> m_silenceCount{0};
    std::atomic<int> m_restartCount{0};
    std::atomic<bool> m_developer{false};
    std::atomic<int> m_lastVpnState{-1};
    std::unique_ptr<KYVServiceManager> m_core;
};

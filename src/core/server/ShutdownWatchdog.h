#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

// Guards one shutdown run: unless the run releases it in time, the service
// is reported stopped a second before the limit and the process ends with
// exit code 1, however stuck the shutdown is. Release ends its thread at
// once, not at its next one-second round.
class ShutdownWatchdog {
public:
    static constexpr int kLimitSeconds = 60;

    using Action = std::function<void()>;

    // reportStopped runs on a helper thread of its own; endProcess must not return.
    ShutdownWatchdog(int limitSeconds, Action reportStopped, Action endProcess);

    // Thread body.
    void run();
    // The shutdown is done: run returns without acting.
    void release();

    // The production actions: the stopped report and exit code 1 without
    // running the destructors of a server that may still be in use.
    static void reportServiceStopped();
    [[noreturn]] static void endProcess();

private:
    bool released();

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_done = false;
    int m_limitSeconds;
    Action m_reportStopped;
    Action m_endProcess;
};

#pragma once

#include <atomic>
#include <functional>

// Guards one shutdown run: unless the run sets its done flag in time, the
// service is reported stopped a second before the limit and the process
// ends with exit code 1, however stuck the shutdown is.
class ShutdownWatchdog {
public:
    static constexpr int kLimitSeconds = 60;

    using Action = std::function<void()>;

    // reportStopped runs on a helper thread of its own; endProcess must not return.
    ShutdownWatchdog(const std::atomic<bool>& done, int limitSeconds, Action reportStopped, Action endProcess);

    // Thread body.
    void run();

    // The production actions: the stopped report and exit code 1 without
    // running the destructors of a server that may still be in use.
    static void reportServiceStopped();
    [[noreturn]] static void endProcess();

private:
    const std::atomic<bool>& m_done;
    int m_limitSeconds;
    Action m_reportStopped;
    Action m_endProcess;
};

#pragma once

#include "corelib/VTProcess.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Disables and re-enables the physical adapter of the default route after a
// disconnect, when the developer setting asks for it or when bad
// test-network routes had to be removed. Runs on the disconnecting thread.
// Once a disable was attempted the enable always follows, also while the
// service is exiting; an enable that cannot be started, fails or hangs is
// tried again, up to kEnableStarts times.
class PrimaryAdapterCycle {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    struct Hooks {
        std::function<bool()> removeBadTestNetRoutes = defaultRemoveBadRoutes;
        // The friendly name of the default route's adapter; empty when none.
        std::function<std::string()> adapterName = defaultAdapterName;
        std::function<bool(const std::string&, bool&)> isAdapterNotDown = defaultIsAdapterNotDown;
        std::function<int(const std::string&, VTProcess::ProcessInformation&)> startProcess = defaultStart;
        Sleep sleep = defaultSleep;
        // How long each netsh child may run before it is ended.
        std::chrono::milliseconds processLimit{60000};
    };

    static constexpr int kDisabledWaits = 100;
    static constexpr int kEnableStarts = 3;

    explicit PrimaryAdapterCycle(Hooks hooks);

    void run(bool wipeRoutesOnDisconnect);

    static std::string defaultAdapterName();
    static bool defaultIsAdapterNotDown(const std::string& name, bool& failed);
    static int defaultStart(const std::string& commandLine, VTProcess::ProcessInformation& info);
    static void defaultSleep(std::chrono::milliseconds length);
    static bool defaultRemoveBadRoutes();

private:
    struct Run {
        bool started = false;
        // Ended by itself within the limit.
        bool ended = false;
        std::optional<uint32_t> exitCode;
    };
    Run runBounded(const std::string& commandLine, const char* hangWarning, const char* terminateError);
    void waitUntilDisabled(const std::string& name);
    void enable(const std::string& name);

    Hooks m_hooks;
};

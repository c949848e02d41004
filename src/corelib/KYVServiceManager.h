#pragma once

#include "platform/services/ServiceControlManager.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Drives the service control manager for one named service: create, open,
// start, stop, restart, query and repoint it. No handle outlives a call;
// waits poll the service's status and give up when the process is exiting.
class KYVServiceManager {
public:
    using Handle = kyv::platform::ServiceControlManager::Handle;

    static constexpr const char* kCoreServiceName = "KYV Connect";
    static constexpr const char* kAgentServiceName = "KYVAgentV2";
    static constexpr const char* kUpdaterServiceName = "KYV Updater";
    static constexpr const char* kWatchdogServiceName = "KYV Watchdog";
    static constexpr const char* kUpdaterFolder = "c:\\Program Files\\KYV Connect\\Updater\\";
    static constexpr const char* kWatchdogFolder = "c:\\Program Files\\KYV Connect\\";
    static constexpr const char* kUpdaterExecutable = "kyvupdater.exe";
    static constexpr const char* kWatchdogExecutable = "kyvwatchdog.exe";
    static constexpr const char* kCoreExecutable = "kyvcore.exe";
    static constexpr const char* kAgentExecutable = "kyv_agent.exe";
    static constexpr const char* kUpdaterVersion = "88";
    static constexpr const char* kCoreDescription = "KYV Agent core services";
    static constexpr const char* kUpdaterDescription = "KYV Agent update service";
    static constexpr const char* kWatchdogDescription = "KYV Agent service monitor";

    // While the core runs, only LocalSystem may stop, reconfigure or delete
    // the core and agent services.
    static constexpr const char* kLockedDescriptor =
        "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLORC;;;BA)(A;;CCLCSWLORC;;;IU)(A;;CCLCSWLOCRRC;;;SU)"
        "S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";
    // Unlocked is the descriptor Windows gives every new service: LocalSystem
    // keeps the right to repoint the services (the updater runs as
    // LocalSystem), and interactive users cannot stop the protection.
    static constexpr const char* kUnlockedDescriptor =
        "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
        "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

    explicit KYVServiceManager(const std::string& serviceName);

    const std::string& name() const { return m_serviceName; }

    std::optional<Handle> openService() const;
    std::optional<Handle> createService(const std::string& commandLine, bool autoStart) const;
    bool ensureServiceExists(const std::string& commandLine, bool autoStart) const;
    bool startService() const;
    // tries 0: no limit.
    bool stopService(uint32_t tries) const;
    int restartService(uint32_t tries) const;
    std::string getBinaryPath() const;
    bool isServiceEnabled() const;
    bool isServiceRunning() const;
    void setAutoStart() const;
    bool changeServicePath(const std::string& commandLine) const;
    bool updateService(const std::string& expectedCommandLine, bool restart) const;
    bool setServiceSecurity(bool lock) const;
    // True when the service can be opened; false also when the manager cannot.
    bool serviceExists() const;
    // One restart action per delay (ms), in order; the failure count resets
    // after resetPeriodSeconds without a failure.
    void setFailureActions(uint32_t resetPeriodSeconds, const std::vector<uint32_t>& restartDelaysMs) const;

    static bool setServiceDescription(const std::string& serviceName, const std::string& description);
    static bool ensureServiceRunning(const std::string& serviceName, const std::string& commandLine, bool restart);
    static bool ensureUpdaterService(bool restart, const std::string& versionFolder);
    static bool ensureWatchdogService(bool restart, const std::string& versionFolder);
    static bool ensureCoreService(bool restart, const std::string& versionFolder);
    static bool ensureAgentService(bool restart, const std::string& versionFolder);
    static std::string coreExecutable(const std::string& versionFolder);
    static std::string agentExecutable(const std::string& versionFolder);
    static std::string updaterExecutable(const std::string& versionFolder);
    static std::string watchdogExecutable(const std::string& versionFolder);
    static void lockServices(bool lock);

    // The bounds of one wait while a service changes state (its wait hint
    // divided by 10, clamped); 1 s and 10 s unless a tool or test narrows them.
    static void setWaitBounds(std::chrono::milliseconds shortest, std::chrono::milliseconds longest);
    static std::chrono::milliseconds waitStep(uint32_t waitHintMs);

private:
    std::string m_serviceName;
};

#pragma once

#include "common/ProductSettings.h"

#include "common/Conditional.h"
#include "corelib/BridgeTrust.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/KYVSocket.h"
#include "corelib/ServiceWait.h"
#include "corelib/VTCurl.h"

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The updater service's process-wide object: keeps a service connection to
// the core, follows the core's VPN state and verification result, tells the
// core when an update is ready, keeps the product's services defined, reads
// the updater's settings and runs the version-check and wait threads, which
// take turns through two triggers.
//
// Threads: the service thread (constructor, tick, destructor), the socket's
// notification thread, the version-check thread and the wait thread. Flags
// they share are atomic; the texts the service thread reads from the
// settings are kept under a lock and handed out as copies.
class VTUpdater {
public:
    static constexpr const char* kVersion = "88";
    static constexpr const char* kServiceName = "KYV Updater";
    static constexpr const char* kDeveloperSwitch = ProductSettings::kDeveloperSwitch;
    static constexpr std::chrono::milliseconds kTick{200};
    static constexpr int64_t kUpdateReadyResendSeconds = 60;
    static constexpr int64_t kInstallHangSeconds = 300;
    static constexpr uint32_t kFailureResetSeconds = 432000;
    static constexpr uint32_t kFailureRestartDelayMs = 5000;
    static constexpr int kCoreInstallTries = 3;
    static constexpr int32_t kDownloadTimeoutMs = 600000;

    using VersionData = std::map<std::string, std::string>;
    struct VersionNumbers {
        int32_t major = 0;
        int32_t minor = 0;
        int32_t patch = 0;
        bool operator==(const VersionNumbers&) const = default;
    };

    // What readSettings takes from the settings, in one read.
    struct Settings {
        bool developerMode = false;
        std::string versionPath;
        std::string upgradePath;
        bool simulateUpdateReady = false;
        bool disabled = false;
        bool manualUpdate = false;
    };

    static VTUpdater& getInstance();
    static void destroyInstance();

    VTUpdater(const VTUpdater&) = delete;
    VTUpdater& operator=(const VTUpdater&) = delete;

    void tick();
    // Until the next step is due: a setting changed, the core socket's
    // connection changed, an installation began or ended, the next limit
    // came (the "update ready" resend, the hang of an installation, a
    // connect attempt while the core is unreachable), or the process is
    // exiting.
    void waitForNextStep();
    void onCoreNotification(const char* text);
    static bool isShuttingDown();

    // Product services.
    static void ensureServices(const std::string& versionFolder, const std::string& updaterVersionFolder);
    bool installCoreService();

    // Release description.
    static VersionData readVersionData(const rapidjson::Value& reply);
    // None, with a log line, when a part does not start with a number or
    // leaves the signed 32-bit range.
    static std::optional<VersionNumbers> parseVersion(const std::string& text);

    // Scheduling and settings.
    void waitAnHour();
    void swapTriggers();
    void readSettings();
    void readManualUpdate();
    static Settings settingsNow();
    static bool manualUpdateNow();
    // The wait before the next check: "versionWaitTime" when it is a number
    // above 0, else randomValue % 600 + 3000 seconds.
    static int64_t chooseWaitSeconds(int randomValue);

    // Version check.
    static std::string getCurrentVersion();
    static std::string versionUrl();

    // Installation.
    void processVersionData(const rapidjson::Value& reply);
    void increaseUpdateFailedCounter();
    int32_t updateFailedCounter() const { return m_updateFailedCounter; }

    // Version folders. A version is complete when its folder holds the five
    // programs and the crash handler, and the updater's folder its program;
    // only then do the services move into it, one by one, with "Version"
    // written last.
    static bool isCompleteVersion(const std::string& version, const std::string& updaterVersion);
    static bool switchToVersion(const std::string& version, const std::string& updaterVersion);
    // Clean-ups keep the service up: a filesystem error is logged and the
    // next check repeats the work.
    static void deleteOldUpdaterFiles();
    static void deleteOldVersions(const std::string& currentVersion);

    std::string udid() const;
    std::string versionPath() const;
    std::string upgradePath() const;

private:
    VTUpdater();
    ~VTUpdater();
    friend struct std::default_delete<VTUpdater>;

    static void notificationTrampoline(void* user, const char* text);
    void installMissingCore();
    void startThreads();
    void sendUpdateReadyWhenDue();
    ServiceWait::Clock::time_point nextStep() const;
    void wakeServiceLoop();

    // Version check.
    void getVersion();
    void restartVersionThread();
    void lookUpServerNames(int64_t& lastLookup);
    bool versionCheckEnded() const;
    bool sleepUnlessEnded(int64_t seconds);

    // Installation.
    void install(VersionData& data);
    std::string downloadNewInstaller(const std::string& url, const std::string& fileName,
                                     const std::string& redirectUrl);
    static bool installerIsTrusted(const std::string& path);
    void runInstaller(const std::string& path, const std::string& arguments, const std::string& version,
                      const std::string& updaterVersion);
    void prepareInstallation(const std::string& version, const std::string& updaterVersion);

    // Constructed first and destroyed last.
    VTCurl m_curl;
    // The server-name look-up goes through the agent's bridge.
    BridgeTrust m_bridgeTrust;
    Conditional m_checkTrigger;
    Conditional m_waitTrigger;
    std::thread m_versionThread;
    std::thread m_waitThread;
    int32_t m_downloadTimeoutMs = kDownloadTimeoutMs;
    // Before the socket, whose connection callback wakes it.
    std::unique_ptr<ServiceWait> m_wait;
    std::unique_ptr<KYVSocket> m_socket;
    std::unique_ptr<KYVServiceManager> m_coreService;
    // What the service thread's last step found.
    bool m_portPublished = false;
    bool m_connected = false;

    mutable std::mutex m_textMutex;
    std::string m_udid;
    std::string m_versionPath;
    std::string m_upgradePath;

    std::atomic<bool> m_developerMode{false};
    std::atomic<int32_t> m_updateFailedCounter{0};
    std::atomic<bool> m_installing{false};
    std::atomic<int32_t> m_lastVpnState{0};
    std::atomic<bool> m_fullReinstall{false};
    std::atomic<bool> m_verifyFailed{false};
    std::atomic<bool> m_manualUpdate{false};
    std::atomic<bool> m_disabled{false};
    std::atomic<int64_t> m_installingSince{0};
    std::atomic<bool> m_updateReady{false};
    std::atomic<bool> m_stopVersionCheck{false};
    std::atomic<int64_t> m_updateReadySentAt{0};
};

#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Conditional;

// The crash upload: at most once a day, and never in developer test mode,
// the newest crash dump the crash handler filed goes to the back end inside
// the log archive. The report folder is emptied only once the back end took
// the archive, so a dump whose upload failed is offered again next time.
class CrashLogsJob {
public:
    static constexpr const char* kReportFolder = "c:\\Program Files\\KYV Connect\\crashes\\reports";
    static constexpr const char* kLogFolder = "c:\\ProgramData\\KYV Connect\\log\\";
    static constexpr const char* kUrlTemplate = "https://%s/v2/agent/logs";
    static constexpr int kAttempts = 5;
    static constexpr int64_t kDaySeconds = 86400;

    struct Hooks {
        std::function<Conditional&()> trigger;
        // The device may talk to the back end (UDID, initialised, verified).
        std::function<bool()> ready;
        std::function<void()> refreshDevSettings;
        std::function<bool()> testMode;
        // The log archive's path; empty when none was made.
        std::function<std::string()> collect;
        std::function<std::string()> apiHost;
        std::function<bool(const std::string& path, const std::string& url)> upload;
        // Seconds since 1970.
        std::function<int64_t()> now;
    };

    explicit CrashLogsJob(Hooks hooks);

    void run();
    // One answered firing; false when the process is exiting.
    bool runOnce();

    bool shouldUploadCrashes();
    // The newest ".dmp" directly inside the report folder; empty when none.
    static std::string lookForCrashFile();
    static void deleteCrashReports();
    // 1 when the folder itself was removed in the end, else 0. Links inside
    // are removed as links, never followed.
    static int removeDirectoryRecursive(const std::string& folder);

private:
    void checkForCrashes();
    // True when one of the attempts reached the back end.
    bool upload(const std::string& archive);

    Hooks m_hooks;
};

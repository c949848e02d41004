#pragma once

#include <chrono>
#include <functional>
#include <string>

class Conditional;

// The log uploader: when the back end asks for a log report (its trigger is
// raised by the websocket, the home policy or the Notifyer), it collects the
// logs from the service account's own folders and uploads the archive
// straight to the back end. A failed cycle rests ten minutes before the
// next request is served; the rest ends with the process.
class LogUploadJob {
public:
    static constexpr const char* kUrlTemplate = "https://%s/v1/agent/logs";
    static constexpr std::chrono::milliseconds kFailureRest{600000};

    struct Hooks {
        std::function<Conditional&()> trigger;
        // The archive's path; empty when none was made.
        std::function<std::string(const std::string& temp, const std::string& desktop)> collect;
        std::function<std::string()> tempFolder;
        std::function<std::string()> desktopFolder;
        std::function<std::string()> apiHost;
        // True when the back end took the file.
        std::function<bool(const std::string& path, const std::string& url)> upload;
    };

    explicit LogUploadJob(Hooks hooks);

    void run();
    // One answered request; false when the process is exiting.
    bool runOnce();

private:
    // True when the report reached the back end.
    bool collectAndUpload();

    Hooks m_hooks;
};

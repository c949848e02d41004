#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/subsystem/Subsystemer.h"
#include "agent/httpapi/HTTPAPI.h"
#include "agent/sys/WallClock.h"
#include "agent/ticker/Ticker.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::panicuploader {

struct PanicUploaderOptions {
    using Clock = std::chrono::system_clock;

    std::function<Clock::time_point()> now = [] { return sys::WallClock::Now(); };
    // Makes the hourly ticker.
    std::function<std::unique_ptr<ticker::Ticker>(std::chrono::steady_clock::duration)> newTicker;
    std::string logPath;
    std::string tempFolder;
};

// Sends the agent's panic log to the back end at most once a calendar day:
// at start and every hour it looks whether a day has passed since the last
// accepted upload and a panic log is there. An accepted log is renamed with
// the time, so the next panic starts a new one; ten such copies are kept.
class PanicUploader : public subsystem::Subsystemer {
public:
    using Options = PanicUploaderOptions;
    using Clock = Options::Clock;

    static constexpr std::chrono::hours checkInterval{1};
    static constexpr int keptPanicFiles = 10;

    PanicUploader(std::shared_ptr<const httpapi::HTTPAPI> http, Options options = {});
    ~PanicUploader() override;

    std::string Name() const override { return "PanicUploaderSubsytem"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

    // One hourly check.
    void doUpload(const ContextPtr& ctx);
    bool shouldUpload() const;
    // True only when the back end took the log.
    bool uploadPanicAndLogs(const ContextPtr& ctx);
    // A new archive in the private temporary folder with one deflated entry
    // per file, named after the file's last path element.
    Result<std::string> createZipFromPaths(const std::vector<std::string>& paths) const;
    void cleanupOldPanicFiles() const;

private:
    void run(const ContextPtr& ctx);
    std::string uploadedName(Clock::time_point when) const;

    std::shared_ptr<const httpapi::HTTPAPI> http;
    Options options_;
    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    std::thread running_;
};

} // namespace kyv::agent::panicuploader

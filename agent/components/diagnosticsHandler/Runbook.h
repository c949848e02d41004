#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::diagnosticsHandler {

// Answers the user's "zip logs": has the Elastic manager put its
// diagnostics into the log folder, runs a fixed list of diagnostic commands
// into "diagnosticOutput.txt" there, packs the whole log folder and puts
// "kyvlogs.zip" on the given desktop. One collection at a time, since all
// share the output file.
class Runbook : public typedefs::CollectLogger, public subsystem::Subsystemer {
public:
    static constexpr std::chrono::seconds commandLimit{60};

    struct ZipResult {
        std::string path;
        Error err;
    };

    // handler serves "collectLogsTopic"; req reaches the Elastic manager.
    Runbook(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<parceler::Parceler> req);
    ~Runbook() override;

    std::string Name() const override { return "Runbook"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

    typedefs::CollectLogsResult CollectLogs(const ContextPtr& ctx, const std::string& desktopPath) override;

    void performRunbook() const;
    ZipResult collectAndZipLogs(const std::string& desktopPath) const;
    // The highest numbered sub-folder of the updater folder; 0 when there is none.
    static std::int32_t updaterFolderNumber(const std::string& updaterFolder);

private:
    void append(const std::string& text) const;
    void runDiagnosticCommandAndLog(const std::vector<std::string>& command) const;
    // Runs the service's program with "--version".
    void runServiceVersion(const std::string& serviceName) const;

    static constexpr const char* kCoreService = "KYV Connect";
    static constexpr const char* kWatchdogService = "KYV Watchdog";

    std::shared_ptr<parceler::Parceler> handler;
    std::shared_ptr<parceler::Parceler> req;
    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    const std::string runbookFilePath;
    std::thread serving_;
};

} // namespace kyv::agent::diagnosticsHandler

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/components/elasticmgr/ElasticMessages.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Result.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::elasticmgr {

struct KyvOutputs {
    std::vector<ActionOutput> outputs;
    Error err;
};

// The product's own procedures around the Elastic installation: the "kyv"
// instructions of the exchange, the direct removal of the command word and
// the collection of the two diagnostics archives.
class KyvProcedures {
public:
    // Downloads a URL into a temporary file and answers its path.
    using Downloader = std::function<typedefs::BytesResult(const ContextPtr&, const typedefs::Bytes&)>;

    static constexpr const char* kStagingFolder = "C:\\Program Files\\KYV Connect\\ElasticAgent";
    static constexpr const char* fleetCAFullPath = "C:\\Program Files\\KYV Connect\\ElasticAgent\\fleet.pem";
    static constexpr const char* fleetServerCAFullPath = "C:\\Program Files\\KYV Connect\\ElasticAgent\\fleetserver.pem";
    static constexpr const char* elasticAgentLogArchiveFullPath =
        "C:\\ProgramData\\KYV Connect\\log\\elastic-agent-diagnostics.zip";
    static constexpr const char* elasticEndpointLogArchiveFullPath =
        "C:\\ProgramData\\KYV Connect\\log\\elastic-endpoint-diasnostics.zip";
    // The archive name used when the link's last path segment is no plain zip file name.
    static constexpr const char* kFallbackArchiveName = "elastic-agent-installer.zip";
    static constexpr std::size_t fixedArchiveExtLen = 4;

    explicit KyvProcedures(Downloader download);

    // "install", "serviceStart" or "uninstall".
    KyvOutputs processKyvInstruction(const ContextPtr& ctx, const ActionRequest& action) const;

    KyvOutputs processKyvInstallInstruction(const ContextPtr& ctx, const ActionRequest& action) const;
    static Result<ActionOutput> processKyvStartService(const ActionRequest& action);
    static Result<ActionOutput> processKyvUninstallInstruction(const ContextPtr& ctx, const ActionRequest& action);
    static Error killProcesses();

    // The removal that the command word "uninstall-elastic-agent" runs.
    static KyvOutputs UninstallElasticAgent(const ContextPtr& ctx);

    static Error CollectElasticLogs(const ContextPtr& ctx);
    static Result<std::string> ElasticAgentLogArchive(const ContextPtr& ctx);
    static Error ElasticEndpointLogArchive(const ContextPtr& ctx);

    // The archive's file name for a download link: the last segment of its
    // decoded path when that is a plain zip file name, else the fallback.
    static std::string archiveFileName(const std::string& path);

private:
    Error acquireInstaller(const ContextPtr& ctx, const std::string& link, const std::string& hash,
                           const std::string& archivePath) const;
    Error downloadInstaller(const ContextPtr& ctx, const std::string& link, const std::string& destination) const;
    static Result<bool> checkFileAndHash(const std::string& path, const std::string& hash);
    static Error prepareCertificates(const std::string& fleetCA, const std::string& serverCA);
    static Result<ActionOutput> installElastic(const ContextPtr& ctx, const ActionRequest& action,
                                               const std::vector<std::string>& extracted);
    static Error secureElastic(const ContextPtr& ctx);

    Downloader download_;
};

} // namespace kyv::agent::elasticmgr

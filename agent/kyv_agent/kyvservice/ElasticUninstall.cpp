/*
 * Runs the Elastic Agent removal as a one-shot command: it points the logger at standard output,
 * calls the removal procedure, prints what its steps wrote and ends the process with the matching
 * exit code.
 */
#include "agent/kyv_agent/kyvservice/ElasticUninstall.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/components/elasticmgr/KyvProcedures.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::kyvservice {

void uninstallElasticAgent()
{
    // This command reports to whoever runs it, not to the agent log.
    logger::Logger::install(
        [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        },
        logger::Level::Info);
    logger::info("Starting Elastic Agent uninstallation via Windows service framework");

    elasticmgr::KyvOutputs result = elasticmgr::KyvProcedures::UninstallElasticAgent(Context::background());
    // On failure the steps' captured output is not printed, only the error.
    if (result.err) {
        logger::error("Failed to uninstall Elastic Agent", {{"error", result.err}});
        std::exit(1);
    }
    logger::info("Successfully uninstalled Elastic Agent");
    for (const auto& output : result.outputs) {
        if (!output.stdOut.empty()) logger::info("Output", {{"stdout", output.stdOut}});
        // Text on a step's error stream is logged as an error, but the exit code stays 0.
        if (!output.stdErr.empty()) logger::error("Error", {{"stderr", output.stdErr}});
    }
    logger::info("Elastic Agent uninstallation complete");
    std::exit(0);
}

} // namespace kyv::agent::kyvservice

/*
 * Brings the agent up inside the panic guard: it opens the log writer, installs the logger, runs
 * the deliberate failure check and hands control to the service host, whose result becomes the
 * exit code. The logger has to be installed before the check so that its warning reaches the log.
 */
#include "agent/kyv_agent/Startup.h"

#include <cstdio>
#include <stdexcept>

#include "agent/globalconsts/GlobalConsts.h"
#include "agent/kyv_agent/Worker.h"
#include "agent/kyv_agent/kyvservice/ServiceMain.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/logger/Writer.h"
#include "agent/settings/Settings.h"

namespace kyv::agent::worker {

namespace {

constexpr const char* kServiceName = "KYVAgentV2";

// Flushed at once, since it reports trouble from before the logger exists.
void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void panicIfAble()
{
    logger::info("panicIfAble: checking for panic!");
    if (!settings::Settings::ShouldCauseAgentPanic()) return;
    logger::warn("panicIfAble: causing an intentional panic as the setting was found.");
    throw std::runtime_error("Intentional");
}

int agentMain(const std::vector<std::string>& args)
{
    int code = 0;
    logger::runGuarded("main", [&] {
        Error err;
        std::shared_ptr<logger::Writer> writer = logger::Writer::NewWriter(
            globalconsts::kLogFile, !settings::Settings::DecryptLogs(), globalconsts::kLogBackups, globalconsts::kLogMegaBytes, &err);
        // An error may come with a usable writer; then the agent reports it and carries on, and
        // only a missing writer ends the start with code 1.
        if (err) {
            print("creating new writer for logging failed: " + err.text() + "\n");
            if (!writer) {
                print("log writer is nil we must exit\n");
                code = 1;
                return;
            }
        }
        logger::Logger::install(writer, logger::Level::Debug);
        // Closes the writer when the lambda is left, which is after the service host has returned.
        struct CloseOnExit {
            std::shared_ptr<logger::Writer> w;
            ~CloseOnExit() { w->Close(); }
        } closer{writer};

        logger::info("main: Performing initial startup tasks.");
        panicIfAble();
        kyvservice::KyvService service{TheWorker};
        code = kyvservice::ServiceMain(kServiceName, service, args);
    });
    return code;
}

} // namespace kyv::agent::worker

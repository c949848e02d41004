#include "agent/kyv_agent/kyvservice/ServiceMain.h"

#include <cstdio>

#include "agent/kyv_agent/BuildInfo.h"
#include "agent/kyv_agent/kyvservice/ElasticUninstall.h"
#include "agent/kyv_agent/kyvservice/ServiceControl.h"
#include "agent/kyv_agent/kyvservice/ServiceRunner.h"
#include "agent/logger/Logger.h"
#include "agent/settings/Settings.h"
#include "platform/services/ServiceDispatcher.h"

namespace kyv::agent::kyvservice {

namespace {

void print(const std::string& text, FILE* stream = stdout)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string usage(const std::string& program)
{
    return "Usage: " + program + " install|standalone|start|stop|uninstall|testit|version|uninstall-elastic-agent\n";
}

// One command word; returns the exit code.
int runWord(const std::string& name, const std::vector<std::string>& args)
{
    const std::string& word = args[1];
    Error err;
    if (word == "install") {
        err = InstallService(args[0], name, name + " Service");
    } else if (word == "uninstall") {
        err = UninstallService(name);
    } else if (word == "start") {
        err = StartService(name);
    } else if (word == "stop") {
        err = StopService(name);
    } else if (word == "testit") {
        print(std::string("Decrypt logs: ") + (settings::Settings::DecryptLogs() ? "true" : "false") + "\n");
    } else if (word == "version") {
        print(std::string("KYVAgent: ") + buildinfo::kAgentVersion + "\n");
    } else if (word == "uninstall-elastic-agent") {
        uninstallElasticAgent();
    } else if (word == "--help" || word == "-h" || word == "help") {
        print(usage(args[0]));
        return 0;
    } else {
        print(args[0] + ": unknown word '" + word + "'\n" + usage(args[0]), stderr);
        return 2;
    }
    if (err) {
        print("Command " + word + " failed: " + err.text());
        // A failed service operation must not look like success to scripts.
        return 1;
    }
    return 0;
}

} // namespace

int ServiceMain(const std::string& name, const KyvService& service, const std::vector<std::string>& args)
{
    const bool isService = platform::ServiceDispatcher::startedByServiceManager();
    const bool standalone = args.size() > 1 && args[1] == "standalone";
    if (!isService && !standalone) {
        // Outside the service manager a word is needed, and only one.
        if (args.size() != 2) {
            print(usage(args[0]), stderr);
            return 2;
        }
        return runWord(name, args);
    }

    logger::info("ServiceMain starting");
    Error err = runService(name, service, standalone);
    if (err) logger::error("ServiceMain: runService failed", {{"error", Error::annotated(err.text())}});
    logger::info("ServiceMain exiting");
    // A failed run must not look like a clean stop to whoever started it.
    return err ? 1 : 0;
}

} // namespace kyv::agent::kyvservice

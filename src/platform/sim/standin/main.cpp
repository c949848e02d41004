#include "StandinCommand.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/host/WinPath.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceRecords.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace {
using namespace kyv::platform;

std::string programName(const std::string& argv0)
{
    // With no separator, npos + 1 wraps to 0 and the whole name is kept; "C:\Tools\SC.EXE" ends up
    // as "sc".
    std::string name = argv0.substr(argv0.find_last_of("\\/") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() > 4 && name.ends_with(".exe"))
        name.resize(name.size() - 4);
    return name;
}

// The caller's own command line when it is the one that started us (a Linux
// shell in between passes the variable on unchanged); otherwise rebuilt.
std::string commandLine(const std::vector<std::string>& argv)
{
    if (const char* given = std::getenv("KYV_COMMAND_LINE")) {
        std::vector<std::string> split = WinCommandLine::split(given);
        // The program name is left out of the comparison, as a shell may have changed it.
        // Differing arguments mean the variable was inherited from another command, so it is
        // ignored.
        if (split.size() == argv.size() && std::equal(argv.begin() + 1, argv.end(), split.begin() + 1))
            return given;
    }
    // A Linux shell names the program by its host path; callers see it as Windows does.
    std::string line = argv.empty() ? std::string()
        : WinCommandLine::quote(argv[0].starts_with("/") ? WinPath::toWindows(argv[0]) : argv[0]);
    for (size_t i = 1; i < argv.size(); ++i)
        line += " " + WinCommandLine::quote(argv[i]);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    StandinInvocation invocation{programName(args.empty() ? "" : args[0]), commandLine(args),
                                 std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())};

    // The service manager's own watcher is no command anyone ran: it is not
    // scripted or journaled.
    if (invocation.program == "services" && invocation.args.size() >= 2 &&
        invocation.args[0] == ServiceControlManager::kWatchWord) {
        const char* name = std::getenv(ServiceRecords::kWatchedEnv);
        if (!name)
            return 2;
        // Copied first, because unsetenv may invalidate the pointer getenv returned; unsetting
        // keeps child processes from inheriting the variable.
        const std::string service = name;
        unsetenv(ServiceRecords::kWatchedEnv);
        const auto pid = static_cast<uint32_t>(std::strtoul(invocation.args[1].c_str(), nullptr, 10));
        return ServiceControlManager::watchService(service, pid,
                                                   invocation.args.size() > 2 ? invocation.args[2] : "") == 0
            ? 0
            : 1;
    }

    StandinResult result;
    bool hang = false;
    // A script wins over a handler, so even a program with a handler can be scripted.
    if (auto script = StandinCommands::findScript(invocation.commandLine)) {
        result = StandinResult{script->exitCode, script->stdoutText, script->stderrText};
        hang = script->hang;
    } else if (const auto* handler = StandinCommand::find(invocation.program)) {
        result = (*handler)(invocation);
    } else {
        result = StandinCommand::unrecognised();
    }

    // Streamed text is not printed here, but still goes into the record.
    if (!result.streamed)
        std::cout << result.stdoutText << std::flush;
    std::cerr << result.stderrText << std::flush;
    // Must come before the hang, which never returns; a hanging run is recorded as still active.
    StandinCommands::record(StandinCommands::Run{0, invocation.program, invocation.commandLine,
                                                 hang ? Process::kStillActive : result.exitCode,
                                                 result.stdoutText, result.stderrText});
    if (hang) {
        // pause() returns after a handled signal, hence the loop.
        for (;;)
            ::pause();
    }
    ProcessLauncher::exitProcess(result.exitCode);
}

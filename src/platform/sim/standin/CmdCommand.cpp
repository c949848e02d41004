#include "StandinCommand.h"

#include "platform/processes/ProcessLauncher.h"

#include <cctype>

namespace {
using namespace kyv::platform;

bool isRunSwitch(const std::string& arg)
{
    return arg.size() == 2 && arg[0] == '/' && std::toupper(static_cast<unsigned char>(arg[1])) == 'C';
}

// "cmd /c COMMAND": runs the rest of the command line as it stands and ends
// with its exit code. The command writes straight to cmd's own output, as
// it does on Windows.
StandinResult cmd(const StandinInvocation& run)
{
    if (run.args.size() < 2 || !isRunSwitch(run.args[0]))
        return StandinCommand::unrecognised();
    std::string inner = StandinCommand::rest(run.commandLine, 2);
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Inherit;
    options.stderrMode = ProcessLauncher::Stream::Inherit;
    ProcessLauncher::Started started;
    if (ProcessLauncher::start(inner, options, started) != Win32Error::kSuccess) {
        std::string name = run.args[1];
        return StandinResult{1, "", "'" + name + "' is not recognized as an internal or external command,\r\n"
                                                 "operable program or batch file.\r\n"};
    }
    started.process.wait(-1);
    StandinResult result;
    if (!started.process.exitCode(result.exitCode))
        result.exitCode = 1;
    return result;
}

StandinCommand command("cmd", cmd);

} // namespace

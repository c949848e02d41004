/*
 * Runs a program to its end and gathers its outputs and any error in one CommandOutput. The three
 * public entries differ only in the context they pass on; runCommand does the work: it builds the
 * command line, starts the process, drains both pipes and then waits for the exit. The context is
 * tested throughout, and once it has ended the process is terminated a single time. A call blocks
 * its thread for the program's whole run.
 */
#include "agent/sys/Commands.h"

#include "agent/sys/Win32Error.h"
#include "platform/processes/PipeReader.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/WinCommandLine.h"

namespace kyv::agent::sys {

using platform::Process;
using platform::ProcessLauncher;
using platform::Win32Error;

namespace {
// How often a running program's context is looked at while its outputs are quiet.
constexpr int kPollMs = 20;

// Tells why the context ended, since an exit status alone does not show it; empty while the
// context is still live.
std::string contextSuffix(const ContextPtr& ctx)
{
    Error err = ctx->err();
    if (!err) return {};
    if (err.is(Context::deadlineExceeded())) return " - timeout exceeded";
    if (err.is(Context::canceled())) return " - canceled";
    return " " + err.text();
}

CommandOutput failure(std::string out, std::string errOut, const std::string& message, std::int64_t exitCode)
{
    Error inner = Error::make("runCommand: error: " + message);
    return {std::move(out), std::move(errOut), Error::of(VtCommandError{inner, exitCode}, inner)};
}
} // namespace

std::string VtCommandError::text() const
{
    return "VtCommandError: exitcode: " + std::to_string(ExitCode) + ": " + Err.text();
}

CommandOutput Commands::RunCommandTimeout(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
    auto out = runCommand(ctx, args);
    // Cancelled only after the run, because runCommand watches this context for as long as the
    // program lives.
    cancel();
    return out;
}

CommandOutput Commands::RunCommandContextTimeout(const ContextPtr& ctx, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout)
{
    auto [narrowed, cancel] = Context::withTimeout(ctx, timeout);
    auto out = runCommand(narrowed, args);
    cancel();
    return out;
}

CommandOutput Commands::RunCommandContext(const ContextPtr& ctx, const std::vector<std::string>& args)
{
    return runCommand(ctx, args);
}

CommandOutput Commands::runCommand(const ContextPtr& ctx, const std::vector<std::string>& args)
{
    if (args.empty()) return failure({}, {}, "exec: no command", -1);
    std::string commandLine;
    for (const auto& arg : args) {
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += platform::WinCommandLine::quote(arg);
    }
    // A context that has already ended starts no process.
    if (ctx->done()) return failure({}, {}, ctx->err().text(), -1);

    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    std::uint32_t rc = ProcessLauncher::start(commandLine, options, started);
    if (rc != Win32Error::kSuccess) {
        std::string reason = rc == Win32Error::kFileNotFound
            ? "exec: \"" + args[0] + "\": executable file not found in %PATH%"
            : "exec: \"" + args[0] + "\": " + win32Text(rc);
        return failure({}, {}, reason + contextSuffix(ctx), -1);
    }

    // Both outputs are drained together so that neither pipe can fill up and
    // stall the program; the context is looked at between reads.
    std::string out, errOut;
    platform::PipeReader stdoutPipe(started.stdoutFd);
    platform::PipeReader stderrPipe(started.stderrFd);
    platform::PipeReader* const pipes[2] = {&stdoutPipe, &stderrPipe};
    std::string* sinks[2] = {&out, &errOut};
    int open = 2;
    bool terminated = false;
    while (open > 0) {
        // Terminates once and then goes on draining: the loop still ends through the pipes, so
        // output written before the stop is kept.
        if (!terminated && ctx->done()) {
            started.process.terminate(1);
            terminated = true;
        }
        bool ready[2] = {};
        platform::PipeReader::Wait waited = platform::PipeReader::waitAny(pipes, ready, 2, kPollMs);
        if (waited == platform::PipeReader::Wait::Failed) break;
        for (int i = 0; i < 2 && waited == platform::PipeReader::Wait::Ready; ++i) {
            if (!ready[i]) continue;
            char buf[8192];
            std::error_code ec;
            std::int64_t got = pipes[i]->read(buf, sizeof buf, ec);
            // The end of the output and a read error are handled alike: the pipe is closed and
            // counted off, and what was read so far stays.
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else {
                pipes[i]->close();
                --open;
            }
        }
    }
    // After a failed wait the pipes can still be open. Closing the reading ends makes a program
    // that is still writing get an error, where it could otherwise block on a full pipe while the
    // loop below waits for it.
    stdoutPipe.close();
    stderrPipe.close();
    // A program can close its outputs and keep running, so the context has to be tested here as
    // well.
    while (started.process.wait(kPollMs) == Process::kWaitTimeout) {
        if (!terminated && ctx->done()) {
            started.process.terminate(1);
            terminated = true;
        }
    }
    std::uint32_t code = 0;
    if (!started.process.exitCode(code)) return failure(out, errOut, "exit status unknown" + contextSuffix(ctx), -1);
    // A terminated run is a failure even with code 0, as the process may have finished by itself
    // just before the stop. Callers must therefore judge success by err and not by the exit code.
    if (code == 0 && !terminated) return {out, errOut, {}};
    // A run stopped by its time limit reads "runCommand: error: exit status 1 - timeout exceeded",
    // where 1 is the code handed to terminate().
    return failure(out, errOut, "exit status " + std::to_string(code) + contextSuffix(ctx), code);
}

} // namespace kyv::agent::sys

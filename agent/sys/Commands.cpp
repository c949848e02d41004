#include "agent/sys/Commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/sys/Win32Error.h"
#include "platform/ProcessLauncher.h"
#include "platform/WinCommandLine.h"

namespace kyv::agent::sys {

using platform::Process;
using platform::ProcessLauncher;

namespace {
// How often a running program's context is looked at while its outputs are quiet.
constexpr int kPollMs = 20;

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
    if (ctx->done()) return failure({}, {}, ctx->err().text(), -1);

    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    std::uint32_t rc = ProcessLauncher::start(commandLine, options, started);
    if (rc != ProcessLauncher::kSuccess) {
        std::string reason = rc == ProcessLauncher::kFileNotFound
                                 ? "exec: \"" + args[0] + "\": executable file not found in %PATH%"
                                 : "exec: \"" + args[0] + "\": " + win32Text(rc);
        return failure({}, {}, reason + contextSuffix(ctx), -1);
    }

    // Both outputs are drained together so that neither pipe can fill up and
    // stall the program; the context is looked at between reads.
    std::string out, errOut;
    struct pollfd fds[2] = {{started.stdoutFd, POLLIN, 0}, {started.stderrFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &errOut};
    int open = 2;
    bool terminated = false;
    while (open > 0) {
        if (!terminated && ctx->done()) {
            started.process.terminate(1);
            terminated = true;
        }
        int n = ::poll(fds, 2, kPollMs);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    while (started.process.wait(kPollMs) == Process::kWaitTimeout) {
        if (!terminated && ctx->done()) {
            started.process.terminate(1);
            terminated = true;
        }
    }
    std::uint32_t code = 0;
    if (!started.process.exitCode(code)) return failure(out, errOut, "exit status unknown" + contextSuffix(ctx), -1);
    if (code == 0 && !terminated) return {out, errOut, {}};
    return failure(out, errOut, "exit status " + std::to_string(code) + contextSuffix(ctx), code);
}

} // namespace kyv::agent::sys

#pragma once

#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// A program of the product run to its end on the simulated host, with what
// it printed and its exit code.
struct ProgramRun {
    uint32_t code = 0;
    std::string out;
    std::string err;
};

inline ProgramRun runProgram(const std::string& commandLine, uint32_t waitMs = 60000)
{
    using kyv::platform::ProcessLauncher;
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    ProgramRun run;
    if (ProcessLauncher::start(commandLine, options, started) != kyv::platform::Win32Error::kSuccess)
        return run;
    const auto readAll = [](int fd, std::string& into) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            into.append(buffer, size_t(n));
        ::close(fd);
    };
    std::thread out(readAll, started.stdoutFd, std::ref(run.out));
    std::thread err(readAll, started.stderrFd, std::ref(run.err));
    out.join();
    err.join();
    started.process.wait(waitMs);
    started.process.exitCode(run.code);
    return run;
}

// A service's status as the service manager reports it; state 0 when the
// service cannot be opened.
inline kyv::platform::ServiceControlManager::Status serviceStatus(const std::string& service)
{
    using SCM = kyv::platform::ServiceControlManager;
    SCM::Handle handle;
    SCM::Status status;
    status.currentState = 0;
    if (SCM::openService(service, 0x0004, handle) == 0)
        SCM::queryStatus(handle, status);
    return status;
}

/*
 * Sets up crash reporting in two halves: a separate handler process that watches this one, and a
 * filter inside this process. startCrashHandler prepares the database folder, starts the handler
 * with its output on a pipe, waits for its first line and only then installs the filter. Each step
 * needs the one before, and the first failure ends the start with false. Both halves get the same
 * annotations and work on the same database.
 */
#include "common/CrashHandler.h"

#include "platform/crash/CrashFilter.h"
#include "platform/processes/PipeReader.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/host/WinPath.h"
#include "version/ProductVersion.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

namespace CrashHandler {

namespace {

namespace fs = std::filesystem;
using kyv::platform::CrashFilter;
using kyv::platform::PipeReader;
using kyv::platform::ProcessIdentity;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using kyv::platform::WinCommandLine;
using kyv::platform::WinPath;

// Used twice, as text lines for the filter and as --annotation arguments for the handler, so a
// change here reaches both.
const std::array<std::pair<const char*, const char*>, 4> kAnnotations{{
    {"database", "core"},
    {"format", "minidump"},
    {"product", "KYVAgent"},
    {"version", kyv::productVersion()},
}};
constexpr int kWaitForHandlerMs = 10000;

bool installInProcessHandler(const fs::path& pendingFolder)
{
    std::string annotations;
    for (const auto& [key, value] : kAnnotations)
        annotations += std::string("annotation ") + key + "=" + value + "\n";
    return CrashFilter::install(pendingFolder.string(), annotations);
}

// The database layout the handler files into; uploads are off whatever
// the settings held before.
bool initializeDatabase(const fs::path& database)
{
    std::error_code ec;
    for (const char* sub : {"pending", "reports"}) {
        // Folders that are already there are no error, so a second start on the same database
        // passes.
        fs::create_directories(database / sub, ec);
        if (ec)
            return false;
    }
    std::ofstream settings(database / "settings.json", std::ios::trunc);
    settings << "{\"uploadsEnabled\": false}\n";
    // Also false when the file could not be opened, as the stream has then failed.
    return settings.good();
}

std::string handlerCommandLine(const std::string& program)
{
    // The handler is given the Windows form of the path, while this process uses the host form
    // from WinPath::toHost for its own file work.
    const std::string database = kDatabaseFolder;
    std::string line = WinCommandLine::quote(program);
    line += " " + WinCommandLine::quote("--database=" + database);
    line += " " + WinCommandLine::quote("--metrics-dir=" + database);
    line += " --url=";
    for (const auto& [key, value] : kAnnotations)
        line += " " + WinCommandLine::quote(std::string("--annotation=") + key + "=" + value);
    line += " --no-rate-limit";
    line += " --monitor-pid=" + std::to_string(ProcessIdentity::processId());
    return line;
}

// The handler writes one line once it watches the process.
bool waitForStart(PipeReader& pipe)
{
    // One deadline for the whole line, which may arrive in several reads. If the first part takes
    // 4 seconds, the next wait gets the remaining 6000 ms, not a fresh 10000.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitForHandlerMs);
    std::string got;
    while (got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pipe.waitReadable(static_cast<int>(left.count())) != PipeReader::Wait::Ready)
            return false;
        char buffer[128];
        std::error_code error;
        int64_t n = pipe.read(buffer, sizeof buffer, error);
        // End of output or a read error before the line end: no complete answer can come any more.
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    // A complete line is not enough; one that begins with other words counts as a failed start.
    return got.starts_with("started");
}

} // namespace

bool startCrashHandler(const std::string& handlerProgram)
{
    const fs::path database = WinPath::toHost(kDatabaseFolder);
    if (!initializeDatabase(database))
        return false;
    ProcessLauncher::Options options;
    options.detached = true;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    if (ProcessLauncher::start(handlerCommandLine(handlerProgram), options, started) != Win32Error::kSuccess)
        return false;
    PipeReader output(started.stdoutFd);
    bool running = waitForStart(output);
    // Closed after the first answer, whatever it was, so nothing the handler prints later is read.
    output.close();
    // The filter writes to the pending folder that initializeDatabase made, and is left out when
    // the handler did not answer.
    return running && installInProcessHandler(database / "pending");
}

void raiseTestCrash()
{
    // Must not return, as the function is declared noreturn. The filter handles this crash only if
    // startCrashHandler succeeded before.
    CrashFilter::crashNow();
}

} // namespace CrashHandler

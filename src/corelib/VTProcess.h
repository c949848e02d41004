#pragma once

#include "common/StopFlag.h"
#include "platform/processes/ProcessLauncher.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class Conditional;

// The one place where the core family starts other programs. Command lines
// are Windows command lines, given to process creation unchanged.
namespace VTProcess {

// What process creation hands back; the caller owns both handles.
struct ProcessInformation {
    kyv::platform::Process hProcess;
    kyv::platform::Process hThread;   // the main thread: resumes a suspended start
    uint32_t dwProcessId = 0;
    uint32_t dwThreadId = 0;
};

constexpr int64_t kUnlimited = INT64_MAX;
constexpr int64_t kNanosPerSecond = 1000000000;
// The longest command line the system takes, in characters.
constexpr size_t kMaxCommandLine = 32767;

// Runs a command to its end, appending its output to the given texts (a
// null text is not read). Limits are monotonic nanoseconds, negative meaning
// none: idleNs without output on either pipe, totalNs for each wait.
// Returns the 32-bit exit code, or -4 when the process could not be created;
// 258 and 1460 report the limits (the child is then ended).
int64_t runProcess(std::string_view commandLine, std::string* output, std::string* errorOutput,
                   const std::u16string& workingDirectory, int64_t idleNs, int64_t totalNs);

// The output of a command run in the current folder, 10 s without output at
// most, timeoutSeconds in all (-1: 10). Raises std::filesystem::filesystem_error
// when the current folder cannot be read.
std::string runCommand(std::string_view commandLine, int timeoutSeconds = -1);

// 0 and the filled record, or -1.
int startProcess(std::string_view commandLine, ProcessInformation& info);
void launchCommand(std::string_view commandLine);

// Runs a command that lasts until stop is set (or the process is exiting),
// capturing its output under mutex. running is 1 from the start attempt to
// the end of the capture. A command line past kMaxCommandLine is cut there.
void runUntilStopped(std::string_view commandLine, StopFlag& stop, Conditional& running,
                     std::string& output, std::string& errorOutput, std::mutex& mutex, bool useTaskkill);

// The first other process whose image file name matches the pattern
// ('*', '?', case ignored); 0 when none.
uint32_t findProcessByImageName(std::string_view pattern);
uint32_t getProcessId(std::string_view pattern);
// Ends the first other process whose image file name matches the pattern
// with exit code 1067: 0, 2 when none matches, else the Windows error.
uint32_t killProcessByImageName(std::string_view pattern);
bool isProcessRunning(std::string_view pattern);

// Makes the running program's folder the current folder; ends the process
// with -1 when it cannot.
void setWorkingDirectoryToExe();

} // namespace VTProcess

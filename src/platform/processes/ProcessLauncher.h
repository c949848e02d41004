#pragma once

#include "platform/host/Win32Error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv::platform {

class ProcessEvent;

// A handle on a process, as a Windows process handle is: copies share one
// process, the exit code stays readable after the process ended, and waits
// may run on several threads at once. A child started here is reaped by its
// handles (or, once the last handle goes, in the background), never left a
// zombie.
class Process {
public:
    static constexpr uint32_t kWaitObject0 = 0;
    static constexpr uint32_t kWaitTimeout = 258;
    static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
    static constexpr uint32_t kStillActive = 259;

    Process() = default;

    // A handle on a running process of the host (OpenProcess); invalid when
    // no such process runs. Its exit code is known only when the process
    // reported it through the host state (stand-in programs, terminations).
    static Process open(uint32_t pid);

    bool valid() const { return m_state != nullptr; }
    uint32_t id() const;

    // 0 when the process ended, 258 when it still runs after timeoutMs
    // (negative: no limit), 0xFFFFFFFF when the handle is invalid.
    uint32_t wait(int64_t timeoutMs) const;
    // As wait, but also ends once one of the events is set, as
    // WaitForMultipleObjects over the process and the events: 0 when the
    // process ended (looked at first), 1 + i when events[i] is set.
    uint32_t waitAny(const ProcessEvent* const events[], std::size_t count, int64_t timeoutMs) const;

    // The 32-bit exit code, 259 while the process runs; false when unknown.
    bool exitCode(uint32_t& code) const;

    // Starts a process that was created suspended; false when it was not
    // suspended or could not be started (its program could not be run),
    // with the Win32 error in *error when one is asked for.
    bool resume(uint32_t* error = nullptr) const;

    // Ends the process (its process group: a Linux command may fork helpers
    // that Windows would count as the one program) with the given exit code;
    // false with the Win32 error in *error when one is asked for (5 for a
    // process that already ended, as TerminateProcess answers).
    bool terminate(uint32_t exitCode, uint32_t* error = nullptr) const;

    struct State;

private:
    explicit Process(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    // Polls readable once the process has ended; -1 when none can be had.
    int endDescriptor() const;
    friend class ProcessLauncher;
    friend class PipeReader;
    std::shared_ptr<State> m_state;
};

// Starts programs from Windows command lines on the simulated host. The
// program is found as Windows finds it (see WinCommandLine); the child runs
// with a Windows-like environment (SystemRoot, ProgramFiles, ProgramData,
// TEMP, USERPROFILE, PATH holding System32) plus KYV_SIM_ROOT, and receives
// its exact command line in KYV_COMMAND_LINE. Every handle of ours is
// close-on-exec, so a child inherits only the pipes meant for it.
class ProcessLauncher {
public:
    enum class Stream { Null, Pipe, Inherit };

    struct Options {
        std::string workingDirectory;   // Windows path; empty: the caller's current folder
        bool suspended = false;         // the child waits for Process::resume
        bool detached = false;          // outlives the caller (services); not the caller's child
        Stream stdoutMode = Stream::Null;
        Stream stderrMode = Stream::Null;
        std::vector<std::pair<std::string, std::string>> environment;   // added or replaced
    };

    struct Started {
        Process process;
        int stdoutFd = -1;   // read ends (close-on-exec) for Stream::Pipe; the caller closes them
        int stderrFd = -1;
        // When the start failed making one of the caller's pipes: 1 the
        // standard-output pipe, 2 the standard-error pipe; otherwise 0.
        int failedPipe = 0;
    };

    // 0 and the started process, or the Win32 error of the failed creation.
    static uint32_t start(std::string_view commandLine, const Options& options, Started& out);

    struct Entry {
        uint32_t pid = 0;
        std::string image;   // Windows path of the image ("C:\Windows\System32\PING.EXE")
        // The command line as it was started here; for others the Linux
        // arguments joined by blanks (empty when they cannot be read).
        std::string commandLine;
    };
    // Every process of the host in ascending id order. Programs started here
    // show the image they were started as; others their Linux executable with
    // ".exe" added, as Windows names every image.
    static std::vector<Entry> list();

    // Ends the calling program with a 32-bit exit code: the code is kept in
    // the host state, so whoever waits for this process reads all 32 bits
    // (Linux passes on only the low 8). Stand-in programs end through here.
    [[noreturn]] static void exitProcess(uint32_t code);

    // The Windows path of the running program's own image.
    static std::string ownImage();

    // Another running process of the caller's program: its image's file name
    // is imageName and the image is the caller's own or one that installed
    // accepts (Windows compares both without case). 0 when none runs.
    static uint32_t findOtherInstance(std::string_view imageName,
                                      const std::function<bool(std::string_view image)>& installed);

    // The image of one process; empty when it does not run or, with a start
    // time given, when the id now names a later process.
    static std::string image(uint32_t pid, std::string_view start = {});

    // The id of the process that created this one, as the process snapshot
    // reports it (th32ParentProcessID); 0 when the process does not run.
    static uint32_t parentId(uint32_t pid);

    // The kernel's start time of a process as text (empty when it does not
    // run): with the id it tells one process from a later one of that id.
    static std::string startTime(uint32_t pid);

    // What a process's token says of who runs it (OpenProcessToken,
    // GetTokenInformation): the simulated account, the user name Windows
    // shows ("SYSTEM" for LocalSystem) and whether it runs elevated (exactly
    // the administrator accounts).
    struct Token {
        std::string account;
        std::string user;
        bool elevated = false;
    };
    static constexpr const char* kUserAccount = "User";
    // A process started here runs as the account its environment named; one
    // started elsewhere as its own KYV_SIM_ACCOUNT (Administrator when
    // unset) when it runs as root, and as "User" under any other Linux
    // account. None when the process does not run.
    static std::optional<Token> token(uint32_t pid);

    // Whether the process of that id and start time still runs: an ended
    // process that its parent has not reaped yet does not.
    static bool isRunning(uint32_t pid, std::string_view start);
};

} // namespace kyv::platform

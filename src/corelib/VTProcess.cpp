/*
 * Starts child processes, captures what they print, ends them, and finds running ones by image
 * name. runProcess is the bounded path: the child starts suspended, one task per wanted text reads
 * its pipe, and the exit code is taken after the readers have finished. Those readers share one
 * time of last activity, so output on either pipe keeps both going. runUntilStopped is the
 * open-ended path: capture threads append under the caller's mutex until a stop, the program's
 * exit or the child's own end.
 */
#include "corelib/VTProcess.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTString.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/PipeReader.h"
#include "platform/processes/ProcessIdentity.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

namespace VTProcess {
namespace {
using kyv::platform::PipeReader;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;

constexpr uint32_t kTimeoutCode = Win32Error::kTimeout;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Turns a limit into the milliseconds the waits take, where -1 means no limit. Fractions are cut
// off: 1,999,999 ns gives 1.
int64_t toMs(int64_t ns)
{
    return ns == kUnlimited ? -1 : ns / 1000000;
}

// Never returns 0, because runProcess takes 0 from a reader as success. An error without a match
// here becomes 31.
uint32_t win32Error(const std::error_code& error)
{
    if (error == std::errc::broken_pipe)
        return Win32Error::kBrokenPipe;
    if (error == std::errc::bad_file_descriptor)
        return 6;   // ERROR_INVALID_HANDLE
    if (error == std::errc::not_enough_memory)
        return Win32Error::kNotEnoughMemory;
    return 31;      // ERROR_GEN_FAILURE
}

std::string errorDescription(uint32_t code)
{
    if (code == kTimeoutCode)
        return "This operation returned because the timeout period expired.";
    return "system error " + std::to_string(code);
}

// A wait of 0 only polls. Just the timeout result counts as running, so a wait that fails is
// treated as an ended child.
bool running(const Process& process)
{
    return process.wait(0) == Process::kWaitTimeout;
}

// Finished readers, so that the caller can wait for whichever ends first.
struct ReaderDone {
    std::mutex mutex;
    std::condition_variable changed;
    bool output = false;
    bool error = false;

    void signal(bool isOutput)
    {
        std::lock_guard lock(mutex);
        (isOutput ? output : error) = true;
        changed.notify_all();
    }
};

enum class Drain { Data, Empty, Closed, Failed };

// Takes everything the pipe holds now.
Drain drain(PipeReader& pipe, std::string& text, std::error_code& failure)
{
    // Relies on the pipe being non-blocking: once it is empty, read must fail with "try again"
    // rather than wait, or the reader would never get back to its time checks.
    char buffer[65536];
    bool any = false;
    for (;;) {
        std::error_code error;
        int64_t got = pipe.read(buffer, sizeof buffer, error);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            any = true;
            continue;
        }
        if (got == 0)
            return Drain::Closed;
        if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block)
            return any ? Drain::Data : Drain::Empty;
        failure = error;
        return Drain::Failed;
    }
}

// One captured pipe. Returns 0 or the Windows error the capture ended with.
uint32_t readPipe(PipeReader& pipe, std::string* text, bool isOutput, ReaderDone& done, const Process& child,
                  std::atomic<int64_t>& lastActivity, int64_t idleNs)
{
    uint32_t result = 0;
    for (int pass = 0;; ++pass) {
        // lastActivity is shared with the other reader, so a child that writes only to stderr does
        // not time out the capture of its stdout.
        if (nowNs() - lastActivity.load() >= idleNs) {
            result = kTimeoutCode;
            break;
        }
        // Sampled before the drain on purpose. If it were read afterwards, output written between
        // the drain and the child's end would be missed; this way an ended child still gets one
        // more drain.
        bool childRunning = running(child);
        // Waits for output at most the polling interval; the child's last
        // output is taken even once it has ended.
        if (childRunning) {
            // Polls quickly for the first 20 passes, then more slowly, without sleeping far past
            // the idle limit. With 30 ms left, 30 + 1 = 31 is below 50, so the wait is 31 ms. The
            // lower bound of 1 matters when the limit passes between the two clock reads and left
            // turns negative.
            int64_t left = idleNs - (nowNs() - lastActivity.load());
            int64_t intervalMs = std::min<int64_t>(pass < 20 ? 50 : 500, std::max<int64_t>(left / 1000000 + 1, 1));
            pipe.waitReadable(static_cast<int>(intervalMs));
        }
        std::error_code failure;
        Drain state = drain(pipe, *text, failure);
        if (state == Drain::Data)
            lastActivity.store(nowNs());
        if (state == Drain::Failed) {
            result = win32Error(failure);
            break;
        }
        if (state == Drain::Closed) {
            if (running(child))
                KYV_LOG(LOG_ERROR, "Pipe is broken, maybe the process exited?");
            break;
        }
        // The child had ended before the drain, so what it wrote has been taken. Leaving without
        // end of file keeps a descendant that still holds the pipe from blocking the capture.
        if (!childRunning)
            break;
    }
    // Reached on every way out of the loop, so runProcess is woken after a timeout or a failure
    // too.
    done.signal(isOutput);
    if (result == kTimeoutCode)
        KYV_LOG(LOG_ERROR, "Timed out");
    return result;
}

void endAndReap(const Process& process, uint32_t code)
{
    process.terminate(code);
    process.wait(-1);
}

} // namespace

int64_t runProcess(std::string_view commandLine, std::string* output, std::string* errorOutput,
                   const std::u16string& workingDirectory, int64_t idleNs, int64_t totalNs)
{
    if (idleNs < 0)
        idleNs = kUnlimited;
    if (totalNs < 0)
        totalNs = kUnlimited;
    // The idle limit never exceeds the total one: no idle limit with a 5 s total gives 5 s.
    idleNs = std::min(idleNs, totalNs);

    ProcessLauncher::Options options;
    options.workingDirectory = VTString::toUtf8(workingDirectory);
    options.suspended = true;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    if (ProcessLauncher::start(commandLine, options, started) != Win32Error::kSuccess)
        return started.failedPipe == 1 ? -1 : started.failedPipe == 2 ? -2 : -4;
    const Process& child = started.process;
    PipeReader stdoutPipe(started.stdoutFd);
    PipeReader stderrPipe(started.stderrFd);
    // The pipes are ready before the child runs; a suspended child that
    // never ran is ended quietly.
    for (auto [pipe, code] : {std::pair{&stdoutPipe, -1}, std::pair{&stderrPipe, -2}}) {
        if (!pipe->setNonBlocking()) {
            endAndReap(child, 0);
            return code;
        }
    }

    ReaderDone done;
    std::atomic<int64_t> lastActivity{nowNs()};
    // Declared after done and lastActivity, which the tasks use by reference. A future from
    // std::async waits for its task when destroyed, so these go first and the references stay
    // valid.
    std::future<uint32_t> outReader, errReader;
    if (output)
        outReader = std::async(std::launch::async, readPipe, std::ref(stdoutPipe), output, true, std::ref(done),
                               std::cref(child), std::ref(lastActivity), idleNs);
    if (errorOutput)
        errReader = std::async(std::launch::async, readPipe, std::ref(stderrPipe), errorOutput, false, std::ref(done),
                               std::cref(child), std::ref(lastActivity), idleNs);

    uint32_t resumeError = 0;
    // A child that cannot be resumed is ended with the resume error as its exit code, so the
    // readers see it end and the final wait can report that code.
    if (!child.resume(&resumeError)) {
        KYV_LOG(LOG_WARN, "could not resume our child process: " + std::to_string(resumeError));
        child.terminate(resumeError);
    } else if (output || errorOutput) {
        std::unique_lock lock(done.mutex);
        auto finished = [&] { return done.output || done.error; };
        // toMs turns kUnlimited into -1, which wait_for would treat as already expired, so the
        // unlimited case needs the plain wait. The comma makes that branch yield true.
        bool signalled = totalNs == kUnlimited
            ? (done.changed.wait(lock, finished), true)
            : done.changed.wait_for(lock, std::chrono::milliseconds(toMs(totalNs)), finished);
        if (signalled && done.output) {
            KYV_LOG(LOG_DEBUG, "Out task has completed");
        } else if (signalled) {
            KYV_LOG(LOG_DEBUG, "Error tasks completed");
        } else {
            lock.unlock();
            KYV_LOG(LOG_ERROR, "Wait timed out or failed");
            child.terminate(Process::kWaitTimeout);
        }
    }

    // The wait above covered only the first finished reader; get() blocks for each one, so the
    // caller's texts are complete before the exit code is read. If both fail, the stderr error
    // replaces the stdout one.
    uint32_t pending = 0;
    if (outReader.valid()) {
        if (uint32_t failure = outReader.get()) {
            KYV_LOG(LOG_ERROR, "Capturing stdout failed: " + errorDescription(failure));
            pending = failure;
        }
    }
    if (errReader.valid()) {
        if (uint32_t failure = errReader.get()) {
            KYV_LOG(LOG_ERROR, "Capturing stderr failed: " + errorDescription(failure));
            pending = failure;
        }
    }
    if (pending)
        child.terminate(pending);

    int64_t result = 0;
    // Applies the whole of totalNs again, so a run can last longer than totalNs.
    uint32_t waited = child.wait(toMs(totalNs));
    if (waited == Process::kWaitObject0) {
        uint32_t code = 0;
        // Widening from unsigned keeps exit codes apart from the negative start failures: a child
        // ending with 0xFFFFFFFF gives 4294967295, not -1.
        result = child.exitCode(code) ? static_cast<int64_t>(code) : 31;
    } else if (waited == Process::kWaitTimeout) {
        // A child past its limit is ended, never left running behind us.
        KYV_LOG(LOG_ERROR, "Timed out waiting for process to end");
        endAndReap(child, kTimeoutCode);
        result = kTimeoutCode;
    } else {
        KYV_LOG(LOG_ERROR, "Error " + std::to_string(waited) + " waiting for process to end");
        result = waited;
    }
    return result;
}

std::string runCommand(std::string_view commandLine, int timeoutSeconds)
{
    // Raises when the current folder is gone; the child inherits it.
    (void)std::filesystem::current_path();
    // Only -1 selects the default. Another negative value stays negative after the multiplication,
    // and runProcess reads that as no total limit.
    int64_t seconds = timeoutSeconds == -1 ? 10 : timeoutSeconds;
    std::string output;
    std::string errorOutput;
    // A 60 s timeout still ends the command after 10 silent seconds, while a 5 s timeout lowers
    // the idle limit to 5 s as well.
    int64_t code = runProcess(commandLine, &output, &errorOutput, u"", 10 * kNanosPerSecond, seconds * kNanosPerSecond);
    std::string quoted = "\"" + std::string(commandLine) + "\"";
    if (code != 0)
        KYV_LOG(LOG_ERROR, "Command " + quoted + " exited with code " + std::to_string(code));
    if (!errorOutput.empty())
        KYV_LOG(LOG_INFO, "Command " + quoted + " had error output:\n" + errorOutput);
    return output;
}

namespace {

int start(std::string_view commandLine, ProcessInformation& info)
{
    ProcessLauncher::Started started;
    uint32_t error = ProcessLauncher::start(commandLine, {}, started);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to run command: " + std::string(commandLine) + " error: " + std::to_string(error));
        return -1;
    }
    // The launcher gives one handle and one id, which fill both the process and the thread fields.
    // After a failed start, info stays untouched.
    info.hProcess = started.process;
    info.hThread = started.process;
    info.dwProcessId = started.process.id();
    info.dwThreadId = started.process.id();
    return 0;
}

} // namespace

int startProcess(std::string_view commandLine, ProcessInformation& info)
{
    KYV_LOG(LOG_DEBUG, "VPN: Running command " + std::string(commandLine));
    return start(commandLine, info);
}

void launchCommand(std::string_view commandLine)
{
    ProcessInformation info;
    start(commandLine, info);
}

namespace {

// Appends a pipe to its text in chunks of at most 1000 bytes until the pipe
// ends, the process is exiting or the run is over (then what is left is taken).
// While the child runs, the wait ends only for output or the child's end: a
// stop or the exit ends the child first.
void capture(PipeReader& pipe, Process child, std::string& text, std::mutex& mutex, const std::atomic<bool>& over)
{
    char buffer[1000];
    bool childEnded = false;
    for (;;) {
        if (isExiting())
            return;
        // Once the child has ended, a descendant may still hold the pipe open, so waits of 100 ms
        // replace the endless one and let over be noticed.
        const PipeReader::Wait wait = childEnded ? pipe.waitReadable(100) : pipe.waitReadable(-1, child);
        if (wait == PipeReader::Wait::WriterEnded) {
            childEnded = true;
            continue;
        }
        if (wait == PipeReader::Wait::Timeout) {
            if (over.load())
                return;
            continue;
        }
        std::error_code error;
        int64_t got = pipe.read(buffer, sizeof buffer, error);
        if (got <= 0)
            return;
        // Held only for the append, so the owner of the text can read it while this thread waits
        // for more.
        std::lock_guard lock(mutex);
        text.append(buffer, static_cast<size_t>(got));
    }
}

std::thread startCapture(PipeReader& pipe, const Process& child, std::string& text, std::mutex& mutex,
                         const std::atomic<bool>& over, const char* stream, std::string_view commandLine)
{
    try {
        return std::thread(capture, std::ref(pipe), child, std::ref(text), std::ref(mutex), std::cref(over));
    } catch (const std::system_error& e) {
        KYV_LOG(LOG_WARN, std::string("system_error exception from ") + stream + " thread creation, code:"
                              + std::to_string(e.code().value()) + " meaning: " + e.what()
                              + " from running command: " + std::string(commandLine));
        // An empty thread is not joinable, so the joins skip it and the command runs on without
        // this capture.
        return {};
    }
}

} // namespace

void runUntilStopped(std::string_view fullCommandLine, StopFlag& stop, Conditional& runningFlag,
                     std::string& output, std::string& errorOutput, std::mutex& mutex, bool useTaskkill)
{
    // The command goes through a buffer of the system's longest command line.
    const std::string_view commandLine = fullCommandLine.substr(0, kMaxCommandLine);
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    uint32_t error = ProcessLauncher::start(commandLine, options, started);
    runningFlag.set(1);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "could not start " + std::string(commandLine));
        runningFlag.set(0);
        return;
    }
    Process child = started.process;
    PipeReader stdoutPipe(started.stdoutFd);
    PipeReader stderrPipe(started.stderrFd);
    std::atomic<bool> over{false};
    std::thread outThread = startCapture(stdoutPipe, child, output, mutex, over, "standard output", commandLine);
    std::thread errThread = startCapture(stderrPipe, child, errorOutput, mutex, over, "standard error", commandLine);

    // The child's end, the stop and the exit each end the wait themselves.
    const kyv::platform::ProcessEvent* const ends[] = {&stop.event(), &exitingEvent()};
    while (!stop.load()) {
        if (isExiting())
            break;
        // This result means that the child itself ended. Any other one goes back to the loop's
        // tests, which decide whether a stop or the exit was the cause.
        if (child.waitAny(ends, 2, -1) == Process::kWaitObject0) {
            KYV_LOG(LOG_ERROR, "command terminated unexpectedly");
            child = Process();
            std::lock_guard lock(mutex);
            KYV_LOG(LOG_ERROR, "output: " + output);
            KYV_LOG(LOG_ERROR, "error: " + errorOutput);
            break;
        }
    }
    // Cleared before the child is ended and the captures are joined, so the texts can still grow
    // after the flag reads 0.
    runningFlag.set(0);

    if (child.valid()) {
        bool ended = false;
        // With /T taskkill ends the child's descendants too. That taskkill started does not prove
        // that it worked, so the child itself is waited on for 30 s.
        if (useTaskkill) {
            KYV_LOG(LOG_ERROR, "using taskkill to stop " + std::string(commandLine));
            ProcessInformation killer;
            if (startProcess("taskkill /F /T /pid " + std::to_string(child.id()), killer) != 0) {
                KYV_LOG(LOG_ERROR, "could not kill with taskkill, falling back on TerminateProcess");
            } else if (child.wait(30000) == Process::kWaitObject0) {
                ended = true;
            } else {
                KYV_LOG(LOG_ERROR, "process didn't die when told to, using TerminateProcess");
            }
        }
        if (!ended) {
            child.terminate(0);
            child.wait(-1);
        }
    }

    // Set only after the child has ended, so the captures empty the pipes first and leave at the
    // next quiet 100 ms. The joins must follow, because the threads use the pipes, over and the
    // caller's texts by reference.
    over.store(true);
    if (outThread.joinable())
        outThread.join();
    if (errThread.joinable())
        errThread.join();
}

uint32_t findProcessByImageName(std::string_view pattern)
{
    uint32_t self = kyv::platform::ProcessIdentity::processId();
    // Every process is examined, however many the host runs.
    for (const auto& entry : ProcessLauncher::list()) {
        // Leaving out this process keeps killProcessByImageName from ending its own caller.
        if (entry.pid == self || entry.image.empty())
            continue;
        // For C:\Windows\notepad.exe the last separator is at index 10, so the name starts at 11.
        // Without a separator, npos + 1 wraps to 0 and the whole text is kept.
        std::string name = entry.image.substr(entry.image.find_last_of("\\/") + 1);
        if (!VTString::wildcardMatch(name, pattern))
            continue;
        KYV_LOG(LOG_DEBUG, "found process " + std::to_string(entry.pid) + " matches " + std::string(pattern)
                               + " by GetProcessImageFileName");
        return entry.pid;
    }
    return 0;
}

uint32_t getProcessId(std::string_view pattern)
{
    return findProcessByImageName(pattern);
}

uint32_t killProcessByImageName(std::string_view pattern)
{
    constexpr uint32_t kProcessAborted = 1067;
    const uint32_t pid = findProcessByImageName(pattern);
    if (pid == 0)
        return kyv::platform::Win32Error::kFileNotFound;
    const auto process = kyv::platform::Process::open(pid);
    if (!process.valid())
        return kyv::platform::Win32Error::kInvalidParameter;
    uint32_t error = 0;
    if (!process.terminate(kProcessAborted, &error))
        return error;
    return 0;
}

bool isProcessRunning(std::string_view pattern)
{
    return findProcessByImageName(pattern) != 0;
}

void setWorkingDirectoryToExe()
{
    std::filesystem::path exe = kyv::platform::ProcessIdentity::imagePath();
    if (exe.empty() || !exe.has_parent_path())
        ProcessLauncher::exitProcess(0xFFFFFFFFu);
    std::error_code ec;
    // The current folder belongs to the whole process, so commands run later through runCommand
    // inherit it. The error_code form does not throw, which lets a failure reach the chosen exit
    // code.
    std::filesystem::current_path(exe.parent_path(), ec);
    if (ec)
        ProcessLauncher::exitProcess(0xFFFFFFFFu);
}

} // namespace VTProcess

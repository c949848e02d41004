/*
 * Leaves evidence when the process crashes, through a separate handler program and a signal
 * handler inside the process. startCrashHandler prepares the database folder, launches the program
 * detached and waits for its first line of output. Only a program that reports its start leads to
 * the signal handler being installed. From then on a crash signal writes a small text report into
 * the pending folder and ends the process by that same signal. The signal handler takes its folder
 * and annotations from static buffers, so these must be filled before it is installed.
 */
#include "core/CrashHandler.h"

#include "platform/ProcessLauncher.h"
#include "platform/WinCommandLine.h"
#include "platform/WinPath.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>

namespace CrashHandler {

namespace {

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinCommandLine;
using kyv::platform::WinPath;

constexpr std::array<std::pair<const char*, const char*>, 4> kAnnotations{{
    {"database", "core"},
    {"format", "minidump"},
    {"product", "KYVAgent"},
    {"version", "5.6.19"},
}};
constexpr int kWaitForHandlerMs = 10000;
constexpr std::array<int, 5> kCrashSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything the signal handler needs, prepared beforehand: it may only
// use async-signal-safe calls.
char g_pendingFolder[4096];
// One "annotation key=value" line per entry of kAnnotations, copied into the report as it stands.
char g_annotationText[512];
// A crash by stack overflow leaves no room on the normal stack, so the handler runs on this one.
std::array<char, 64 * 1024> g_alternateStack;

// Appends at index at and returns the new end, so that calls can be chained. Text that does not
// fit is cut and the result still ends with a zero; at must be below size. With size 8 and at 5,
// "-123" adds "-1" and returns 7.
size_t appendText(char* out, size_t at, size_t size, const char* text)
{
    while (*text && at + 1 < size)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

// The digits come out lowest first and are copied backwards: 405 is collected as 5, 0, 4. The do
// loop runs once even for zero, which gives "0".
size_t appendNumber(char* out, size_t at, size_t size, unsigned long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 23);
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    out[at] = '\0';
    return at;
}

// One write may take only part of the text, so the loop continues from where it stopped. An error
// drops the rest, as a handler has nowhere to report it.
void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// The name joins process id and time, such as "812-1700000000.report". When the file cannot be
// opened the report is skipped, but the process still ends by its signal.
void onCrash(int signal)
{
    char path[4200];
    size_t at = appendText(path, 0, sizeof path, g_pendingFolder);
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long>(::getpid()));
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long>(::time(nullptr)));
    appendText(path, at, sizeof path, ".report");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[128];
        size_t n = appendText(line, 0, sizeof line, "signal: ");
        n = appendNumber(line, n, sizeof line, static_cast<unsigned long>(signal));
        n = appendText(line, n, sizeof line, "\npid: ");
        n = appendNumber(line, n, sizeof line, static_cast<unsigned long>(::getpid()));
        n = appendText(line, n, sizeof line, "\n");
        writeAll(fd, line, n);
        writeAll(fd, g_annotationText, std::strlen(g_annotationText));
        writeAll(fd, "backtrace:\n", 11);
        void* frames[64];
        int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::fsync(fd);
        ::close(fd);
    }
    // The default action then ends the process as the crash it is.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Both lengths are checked before either buffer is written; a text exactly as long as its buffer
// is refused, because its closing zero needs a place.
bool installInProcessHandler(const fs::path& pendingFolder)
{
    // onCrash appends the file name directly, so the separator has to be part of the folder.
    std::string folder = pendingFolder.string() + "/";
    std::string annotations;
    for (const auto& [key, value] : kAnnotations)
        annotations += std::string("annotation ") + key + "=" + value + "\n";
    if (folder.size() >= sizeof g_pendingFolder || annotations.size() >= sizeof g_annotationText)
        return false;
    std::memcpy(g_pendingFolder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_annotationText, annotations.c_str(), annotations.size() + 1);
    // The first backtrace loads its unwinder, which must not happen in the handler.
    void* frame[1];
    ::backtrace(frame, 1);

    stack_t stack{};
    stack.ss_sp = g_alternateStack.data();
    stack.ss_size = g_alternateStack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = onCrash;
    // SA_RESETHAND restores the default action on entry, so a repeat of the same signal does not
    // start the report again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    }
    return true;
}

// The database layout the handler files into; uploads are off whatever
// the settings held before.
bool initializeDatabase(const fs::path& database)
{
    std::error_code ec;
    for (const char* sub : {"pending", "reports"}) {
        fs::create_directories(database / sub, ec);
        if (ec)
            return false;
    }
    std::ofstream settings(database / "settings.json", std::ios::trunc);
    settings << "{\"uploadsEnabled\": false}\n";
    return settings.good();
}

std::string handlerCommandLine(const std::string& program)
{
    const std::string database = kDatabaseFolder;
    std::string line = WinCommandLine::quote(program);
    line += " " + WinCommandLine::quote("--database=" + database);
    line += " " + WinCommandLine::quote("--metrics-dir=" + database);
    line += " --url=";
    for (const auto& [key, value] : kAnnotations)
        line += " " + WinCommandLine::quote(std::string("--annotation=") + key + "=" + value);
    line += " --no-rate-limit";
    line += " --monitor-pid=" + std::to_string(::getpid());
    return line;
}

// The handler writes one line once it watches the process.
bool waitForStart(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitForHandlerMs);
    std::string got;
    // A pipe may deliver the line in pieces; they are gathered until the line break, all under the
    // one deadline.
    while (got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[128];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero bytes mean that the other end was closed before a full line came, for instance
        // because the program ended.
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<size_t>(n));
    }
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
    if (ProcessLauncher::start(handlerCommandLine(handlerProgram), options, started) != ProcessLauncher::kSuccess)
        return false;
    bool running = waitForStart(started.stdoutFd);
    ::close(started.stdoutFd);
    // The order matters: when the program did not report its start, the signal actions stay as
    // they were.
    return running && installInProcessHandler(database / "pending");
}

// abort() covers the case that raise() returns, for instance with the signal ignored.
void raiseTestCrash()
{
    ::raise(SIGSEGV);
    std::abort();
}

} // namespace CrashHandler

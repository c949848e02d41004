/*
 * Leaves a short text report when the process dies of one of a few fatal signals. Installing
 * copies the folder and the preamble into fixed global buffers, sets up a separate signal stack
 * and registers one handler. On a crash the handler builds the file name and the report in local
 * arrays without the heap, which may be damaged or locked at that point. It then restores the
 * default action and raises the signal again, so the exit status still names it.
 */
#include "platform/crash/CrashFilter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kyv::platform {

namespace {

constexpr std::array<int, 5> kCrashSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything the signal handler needs, prepared beforehand: it may only
// use async-signal-safe calls.
char g_reportFolder[4096];
char g_preamble[512];
std::array<char, 64 * 1024> g_alternateStack;

// Needs at below size. Text that does not fit is cut, the result is terminated either way, and the
// returned index is that of the NUL, where the next append goes on.
size_t appendText(char* out, size_t at, size_t size, const char* text)
{
    while (*text && at + 1 < size)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

size_t appendNumber(char* out, size_t at, size_t size, unsigned long value)
{
    char digits[24];
    int n = 0;
    // Digits come out last first: 407 is stored as 7, 0, 4 and copied back in reverse. Testing
    // after the first digit makes zero print as "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 23);
    while (n > 0 && at + 1 < size)
        out[at++] = digits[--n];
    out[at] = '\0';
    return at;
}

void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        // A write may take only part of the text, so the rest is tried again; an error ends the
        // output instead of looping forever.
        ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void onCrash(int signal)
{
    // The folder fills at most 4095 bytes, which leaves over 100 for the pid, the time and the
    // extension.
    char path[4200];
    size_t at = appendText(path, 0, sizeof path, g_reportFolder);
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long>(::getpid()));
    at = appendText(path, at, sizeof path, "-");
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long>(::time(nullptr)));
    appendText(path, at, sizeof path, ".dmp");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[128];
        size_t n = appendText(line, 0, sizeof line, "signal: ");
        n = appendNumber(line, n, sizeof line, static_cast<unsigned long>(signal));
        n = appendText(line, n, sizeof line, "\npid: ");
        n = appendNumber(line, n, sizeof line, static_cast<unsigned long>(::getpid()));
        n = appendText(line, n, sizeof line, "\n");
        writeAll(fd, line, n);
        writeAll(fd, g_preamble, std::strlen(g_preamble));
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

} // namespace

bool CrashFilter::install(const std::string& reportFolder, const std::string& preamble)
{
    const std::string folder = reportFolder + "/";
    // Both lengths are checked before either buffer is touched, and ">=" keeps a byte for the NUL:
    // a preamble may have at most 511 bytes.
    if (folder.size() >= sizeof g_reportFolder || preamble.size() >= sizeof g_preamble)
        return false;
    std::memcpy(g_reportFolder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_preamble, preamble.c_str(), preamble.size() + 1);
    // The first backtrace loads its unwinder, which must not happen in the handler.
    void* frame[1];
    ::backtrace(frame, 1);

    stack_t stack{};
    stack.ss_sp = g_alternateStack.data();
    stack.ss_size = g_alternateStack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = onCrash;
    // SA_ONSTACK gives the handler room when the normal stack has overflowed. SA_RESETHAND makes a
    // second fault of the same kind inside the handler end the process instead of entering it
    // again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    }
    return true;
}

void CrashFilter::crashNow()
{
    ::raise(SIGSEGV);
    // Reached only if raise returns, for example because SIGSEGV is blocked; the function must not
    // return.
    std::abort();
}

} // namespace kyv::platform

/*
 * Turns console signals into bytes on a pipe, so that ordinary code in wait() deals with them
 * outside the handler. The constructor installs the handlers; release() puts the saved ones back
 * and sends a byte of another value. The pipe and the saved handlers belong to the whole process,
 * which is why instances must not overlap.
 */
#include "platform/processes/ConsoleInterrupts.h"

#include <csignal>
#include <unistd.h>

#include <iterator>

namespace kyv::platform {

namespace {

// A signal handler may only write(); the pipe hands each signal to wait().
int interruptPipe[2] = {-1, -1};

constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[std::size(kConsoleSignals)];

constexpr char kInterrupt = 1;
constexpr char kReleased = 0;

void onInterrupt(int)
{
    char byte = kInterrupt;
    [[maybe_unused]] ssize_t n = write(interruptPipe[1], &byte, 1);
}

} // namespace

ConsoleInterrupts::ConsoleInterrupts()
{
    // The pipe comes first, since a handler may run as soon as it is installed.
    if (pipe(interruptPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kConsoleSignals); ++i) sigaction(kConsoleSignals[i], &action, &previous[i]);
    m_active = true;
}

ConsoleInterrupts::~ConsoleInterrupts()
{
    // Restores the handlers before the pipe closes, so none is left writing to a closed
    // descriptor.
    release();
    if (!m_active)
        return;
    close(interruptPipe[0]);
    close(interruptPipe[1]);
    interruptPipe[0] = interruptPipe[1] = -1;
}

bool ConsoleInterrupts::wait()
{
    char byte;
    return m_active && read(interruptPipe[0], &byte, 1) == 1 && byte == kInterrupt;
}

void ConsoleInterrupts::release()
{
    if (!m_active || m_released)
        return;
    m_released = true;
    for (std::size_t i = 0; i < std::size(kConsoleSignals); ++i) sigaction(kConsoleSignals[i], &previous[i], nullptr);
    char quit = kReleased;
    [[maybe_unused]] ssize_t n = write(interruptPipe[1], &quit, 1);
}

} // namespace kyv::platform

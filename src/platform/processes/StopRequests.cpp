#include "platform/processes/StopRequests.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kyv::platform {

namespace {

// A signal handler may only write(); the pipe hands each request to the thread.
int requestPipe[2] = {-1, -1};
std::atomic<void (*)(int)> callback{nullptr};

void onSignal(int signalNumber)
{
    char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] ssize_t ignored = ::write(requestPipe[1], &byte, 1);
}

void deliver()
{
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(requestPipe[0], &byte, 1);
        // The signal may land on this very thread, interrupting the read
        // that is to pick up the byte its handler just wrote.
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return;
        if (auto run = callback.load())
            run(static_cast<unsigned char>(byte));
    }
}

} // namespace

bool StopRequests::watch(void (*onRequest)(int signalNumber))
{
    callback = onRequest;
    if (requestPipe[0] < 0) {
        if (::pipe2(requestPipe, O_CLOEXEC) != 0)
            return false;
        std::thread(deliver).detach();
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace kyv::platform

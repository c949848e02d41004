#include "platform/processes/StopRequests.h"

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
    while (::read(requestPipe[0], &byte, 1) == 1)
        if (auto run = callback.load())
            run(static_cast<unsigned char>(byte));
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

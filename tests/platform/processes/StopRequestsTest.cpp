/*
 * Sends real SIGINT and SIGTERM signals to the test process and checks that StopRequests passes
 * each one to its callback, in order. The callback appends to a list under a mutex and wakes the
 * test, which waits for the list to grow before it sends the next signal.
 */
#include "platform/processes/StopRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<int> g_requests;

void onRequest(int signalNumber)
{
    std::lock_guard lock(g_mutex);
    g_requests.push_back(signalNumber);
    g_arrived.notify_all();
}

bool waitForRequests(size_t count)
{
    std::unique_lock lock(g_mutex);
    return g_arrived.wait_for(lock, std::chrono::seconds(30), [count] { return g_requests.size() >= count; });
}

} // namespace

// With the signals blocked everywhere else, each one lands on the thread that
// hands the requests on, in the middle of its read: none may be lost.
TEST(StopRequests, EveryRequestReachesTheCallbackEvenWhenItInterruptsTheWatcher)
{
    ASSERT_TRUE(kyv::platform::StopRequests::watch(onRequest));
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked only after watch(), because a new thread inherits the signal mask of the thread that
    // creates it.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, nullptr), 0);

    for (int signalNumber : {SIGINT, SIGTERM, SIGINT}) {
        size_t before = 0;
        {
            std::lock_guard lock(g_mutex);
            before = g_requests.size();
        }
        ASSERT_EQ(::kill(::getpid(), signalNumber), 0);
        // Waiting before the next kill matters: equal standard signals that are pending together
        // merge into one, which would look like a lost request.
        ASSERT_TRUE(waitForRequests(before + 1)) << "request " << before + 1 << " was lost";
    }
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_requests, (std::vector<int>{SIGINT, SIGTERM, SIGINT}));
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

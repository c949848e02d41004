#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/ProcessEvent.h"
#include "support/BlockedThread.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::Process;
using kyv::platform::ProcessEvent;
using kyv::platform::WinPath;
using testsupport::pollTimeoutOf;

namespace {

// A child that waits for a signal; reaped by the caller.
pid_t pausedChild()
{
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;)
            ::pause();
    }
    return child;
}

} // namespace

// A wait without a limit sleeps on the process's end itself, with no wake-up
// until it comes, and ends at that end; a limit still ends a wait on a
// process that runs on.
TEST(ProcessWait, AWaitWithoutLimitSleepsUntilTheEndAndALimitStillEndsIt)
{
    const pid_t child = pausedChild();
    ASSERT_GT(child, 0);
    Process process = Process::open(static_cast<uint32_t>(child));
    ASSERT_TRUE(process.valid());
    EXPECT_EQ(process.wait(0), Process::kWaitTimeout);
    EXPECT_EQ(process.wait(20), Process::kWaitTimeout);

    std::atomic<pid_t> waiter{0};
    std::atomic<uint32_t> result{Process::kWaitFailed};
    std::thread thread([&] {
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        result = process.wait(-1);
    });
    while (waiter.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(pollTimeoutOf(::getpid(), waiter.load()), "-1");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    thread.join();
    EXPECT_EQ(result.load(), Process::kWaitObject0);
}

// A wait on a process and events sleeps on all of them together, with no
// wake-up until one comes: a set event ends it with its place, the process's
// end ranks before every event, and an event set before the wait ends it at once.
TEST(ProcessWait, AWaitOnAProcessAndEventsEndsAtTheFirstOfThem)
{
    const pid_t child = pausedChild();
    ASSERT_GT(child, 0);
    Process process = Process::open(static_cast<uint32_t>(child));
    ASSERT_TRUE(process.valid());
    ProcessEvent first;
    ProcessEvent second;
    ASSERT_TRUE(first.valid() && second.valid());
    const ProcessEvent* const events[] = {&first, &second};
    EXPECT_EQ(process.waitAny(events, 2, 0), Process::kWaitTimeout);

    std::atomic<pid_t> waiter{0};
    std::atomic<uint32_t> result{Process::kWaitFailed};
    std::thread thread([&] {
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        result = process.waitAny(events, 2, -1);
    });
    while (waiter.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(pollTimeoutOf(::getpid(), waiter.load()), "-1");
    second.set();
    thread.join();
    EXPECT_EQ(result.load(), Process::kWaitObject0 + 2);
    // Manual reset: it stays set until reset.
    EXPECT_EQ(process.waitAny(events, 2, -1), Process::kWaitObject0 + 2);
    second.reset();
    EXPECT_FALSE(second.isSet());
    EXPECT_EQ(process.waitAny(events, 2, 0), Process::kWaitTimeout);

    first.set();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(process.waitAny(events, 2, -1), Process::kWaitObject0);
}

// The crash handler watches its client through the client's end: no wake-up
// while the client runs, the client's pending report filed once it ended,
// reaped or not.
TEST(ProcessWait, TheCrashHandlerSleepsUntilItsClientEndsAndThenFilesItsReport)
{
    SimRootGuard root;
    const fs::path database = WinPath::toHost("C:\\crashes");
    fs::create_directories(database / "pending");
    const pid_t client = pausedChild();
    ASSERT_GT(client, 0);
    const std::string report = std::to_string(client) + "-1.dmp";
    std::ofstream(database / "pending" / report) << "dump";

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const std::string monitor = "--monitor-pid=" + std::to_string(client);
    const pid_t handler = ::fork();
    if (handler == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::execl(KYV_CRASH_HANDLER, "crashpad_handler", "--database=C:\\crashes", monitor.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    char said[16] = {};
    EXPECT_GT(::read(output[0], said, sizeof said - 1), 0);
    ::close(output[0]);
    EXPECT_STREQ(said, "started\n");
    EXPECT_EQ(pollTimeoutOf(handler, handler), "-1");
    EXPECT_TRUE(fs::exists(database / "pending" / report));

    // Not reaped before the handler files: an ended client is gone for it.
    ::kill(client, SIGKILL);
    int status = -1;
    ASSERT_EQ(::waitpid(handler, &status, 0), handler);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(database / "reports" / report));
    ::waitpid(client, nullptr, 0);
}

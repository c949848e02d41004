/*
 * Tests the wait for an address change and the watcher loop built on it. The wait tests use the
 * simulator's real notification, changed through its command line tool, and cover a change, a
 * time-out, an unlimited wait and a failed set-up. The watcher tests run the loop on its own
 * thread with hooks in place of the wait, the clock and the reconnect. Test and watcher take turns
 * through one mutex and condition variable, so each check runs while the watcher is back in its
 * wait.
 */
#include "support/ConsoleLogCapture.h"
#include "support/BlockedThread.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/NetworkChangeWatcher.h"
#include "platform/net/AddressChangeNotify.h"
#include "platform/net/NetState.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using kyv::platform::AddressChangeNotify;
using kyv::platform::NetState;

namespace {

void kyvsim(const std::vector<std::string>& args)
{
    int status = -1;
    runKyvsim(args, &status);
    ASSERT_EQ(status, 0) << args[0] << " " << args[1];
}

// Two physical adapters, the default route through the Ethernet one.
void seedAdapters()
{
    kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
            "192.168.1.20/24", "--gateway", "192.168.1.1"});
    kyvsim({"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--index", "9", "--address",
            "10.20.0.5/16", "--gateway", "10.20.0.1"});
    // The lower metric wins, so Ethernet carries the default route until it goes down; then the
    // Wi-Fi route with metric 50 takes over.
    kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"});
    kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "10.20.0.1", "9", "--metric", "50"});
}

} // namespace

TEST(NetworkChangeWaitTest, AnotherProcessChangingAnAddressEndsTheWaitAndSilenceTimesItOut)
{
    SimRootGuard root;
    seedAdapters();
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(NetworkChangeWatcher::waitForNetworkChangeEvent(10));
        EXPECT_TRUE(log.contains("waitForNetworkChangeEvent: timeout waiting for network change"));
    }
    {
        ConsoleLogCapture log;
        auto changed = std::async(std::launch::async, [] { return NetworkChangeWatcher::waitForNetworkChangeEvent(60000); });
        // The wait registers at a moment this side cannot see: change until it answers.
        for (int n = 21; changed.wait_for(0ms) != std::future_status::ready; ++n)
            kyvsim({"adapter", "set", "Ethernet", "--address", "192.168.1." + std::to_string(n % 200 + 2) + "/24"});
        EXPECT_TRUE(changed.get());
        EXPECT_TRUE(log.contains("waitForNetworkChangeEvent: network change detected"));
    }
}

// The watcher's own wait has no limit and no wake-up before the change.
TEST(NetworkChangeWaitTest, AWaitUntilTheChangeSleepsOnItAlone)
{
    SimRootGuard root;
    seedAdapters();
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> changed{false};
    std::thread thread([&] {
        // The kernel's thread id, which the look-up of the thread's poll call goes by. 0 is never
        // a thread's id, so it can mean "not started yet" in the loop below.
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        changed = NetworkChangeWatcher::waitForNetworkChangeEvent(NetworkChangeWatcher::kUntilChange);
    });
    while (waiter.load() == 0)
        std::this_thread::yield();
    // The registration's own reads come first; then one poll without limit.
    EXPECT_EQ(testsupport::pollTimeoutOf(::getpid(), waiter.load()), "-1");
    // Made only once the thread is seen in its poll, after registration. A change made earlier
    // could be missed, and the wait without limit would then never end.
    kyvsim({"adapter", "set", "Ethernet", "--address", "192.168.1.77/24"});
    thread.join();
    EXPECT_TRUE(changed.load());
}

TEST(NetworkChangeWaitTest, AFailedSetUpSleepsTheTimeOutAndAnswersFalse)
{
    SimRootGuard root;
    const struct {
        const char* fault;
        const char* line;
    } cases[] = {
        {AddressChangeNotify::kFaultEvent, "waitForNetworkChangeEvent: could not create event to monitor for network changes"},
        {AddressChangeNotify::kFaultRegister, "waitForNetworkChangeEvent: NotifyAddrChange error...50"},
    };
    for (const auto& c : cases) {
        NetState::setFault(c.fault, 1);
        std::chrono::milliseconds slept{0};
        ConsoleLogCapture log;
        // The injected sleep just adds up the lengths, so the test takes no real time and would
        // accept the second being slept in several parts.
        EXPECT_FALSE(NetworkChangeWatcher::waitForNetworkChangeEvent(
            1000, [&](std::chrono::milliseconds length) { slept += length; }));
        EXPECT_EQ(slept, 1000ms) << c.fault;
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

// The watcher over the simulated adapters, connected and watching, with
// the address-change wait and the clock in the test's hands: each change
// the test hands over is taken by one wait, and the next wait call means
// the watcher has dealt with it.
class NetworkChangeWatcherTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the thread starts, since the watcher reads its initial gateway adapter
        // from this state.
        seedAdapters();
        log = std::make_unique<ConsoleLogCapture>();
        NetworkChangeWatcher::Hooks hooks;
        hooks.exiting = [this] { return stop.load(); };
        hooks.watching = [this] { return watching.load(); };
        hooks.waitForChange = [this](int timeoutMs) {
            EXPECT_EQ(timeoutMs, NetworkChangeWatcher::kUntilChange);
            std::unique_lock lock(mutex);
            // Counted before blocking, so a higher count tells the test that the previous change
            // has been dealt with.
            ++waits;
            wake.notify_all();
            wake.wait(lock, [this] { return changes > 0 || stop; });
            // Stop is checked before the change is taken. The exiting hook reads the same flag, so
            // the loop ends after this answer.
            if (stop)
                return false;
            --changes;
            return true;
        };
        hooks.stopWatching = [this] { watching = false; };
        hooks.reconnect = [this] {
            ++reconnects;
            // Turns watching back on after stopWatching cleared it, so the loop can go on to the
            // next change.
            watching = true;
        };
        hooks.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.load())); };
        hooks.sleep = [](std::chrono::milliseconds) {};
        // The hooks are copied into the thread but still point at this fixture, so TearDown must
        // join it before the members go.
        watcher = std::thread([hooks] { NetworkChangeWatcher(hooks).run(); });
        waitForWaits(1);
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex although it is atomic. Otherwise the watcher could test its
            // condition, miss the notification before it falls asleep, and join would hang.
            stop = true;
        }
        wake.notify_all();
        watcher.join();
    }

    void waitForWaits(int count)
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return waits >= count; });
    }

    // Hands over one change and waits until the watcher is back waiting.
    void change()
    {
        int next = 0;
        {
            std::lock_guard lock(mutex);
            ++changes;
            // Read under the same lock that hands over the change, before the watcher can take it.
            // After SetUp waits is 1, so the first change waits for 2.
            next = waits + 1;
        }
        wake.notify_all();
        waitForWaits(next);
    }

    SimRootGuard m_root;
    std::unique_ptr<ConsoleLogCapture> log;
    std::atomic<bool> stop{false};
    std::atomic<bool> watching{true};
    std::atomic<int> reconnects{0};
    std::atomic<int64_t> clock{1000};
    std::mutex mutex;
    std::condition_variable wake;
    // Both counters are guarded by the mutex. The first only grows; the second holds the changes
    // handed over and not yet taken.
    int waits = 0;
    int changes = 0;
    std::thread watcher;
};

TEST_F(NetworkChangeWatcherTest, AMovedDefaultRouteReconnectsOnceAndASecondChangeWithinAMinuteIsSkipped)
{
    // Moves the clock from 1000 to 1061 seconds, clear of the 60 second limit.
    clock += 61;
    kyvsim({"adapter", "set", "Ethernet", "--status", "down"});
    change();
    EXPECT_EQ(reconnects, 1);

    // Now 1091 seconds, 30 after the reconnect. Ethernet coming up moves the default route back,
    // so only the time limit holds back a second reconnect.
    clock += 30;
    kyvsim({"adapter", "set", "Ethernet", "--status", "up"});
    change();
    EXPECT_EQ(reconnects, 1);
    const std::string& text = log->text();
    EXPECT_NE(text.find("watchNetworkAdapters: Reconnecting because detected adapter change"), std::string::npos);
    EXPECT_NE(text.find("watchNetworkAdapters: Initial gateway adapter is Ethernet"), std::string::npos) << text;
    EXPECT_NE(text.find("watchNetworkAdapters: before change: Ethernet"), std::string::npos) << text;
    EXPECT_NE(text.find("watchNetworkAdapters: after change adapter details: Wi-Fi"), std::string::npos) << text;
    EXPECT_NE(text.find("watchNetworkAdapters: Skipping: detected network change < 60s between changes"),
              std::string::npos);
}

TEST_F(NetworkChangeWatcherTest, AChangeThatLeavesTheGatewayAdapterEqualDoesNotReconnect)
{
    // Past the time limit, so that a skip here can only come from the comparison of the adapters.
    clock += 61;
    // New DNS servers and a change on the other adapter leave the record equal.
    kyvsim({"adapter", "set", "Ethernet", "--dns", "9.9.9.9"});
    kyvsim({"adapter", "set", "Wi-Fi", "--address", "10.20.0.6/16"});
    // Both edits are covered by this one wake-up, so the watcher compares the state after the two
    // together.
    change();
    EXPECT_EQ(reconnects, 0);
    EXPECT_TRUE(log->contains("watchNetworkAdapters: Skipping detected adapter change - failed reconnect logic"));
}

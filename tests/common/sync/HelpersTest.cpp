/*
 * Tests three small helpers: taking a mutex with a stop test, a thread bound to an owner's member
 * function, and text formatting. Holder and Worker supply the other thread that the first two
 * need, and they signal with promises or Conditional states, so the order of events does not hang
 * on sleeps. Waits on a Conditional are limited to 10 seconds, so a missed signal ends as a failed
 * check and not as a hang.
 */
#include "common/Conditional.h"
#include "common/SmartThread.h"
#include "common/StringFormat.h"
#include "common/TryLock.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

namespace {

// Holds a mutex on its own thread until released.
class Holder {
public:
    // Returns only after the new thread owns the mutex, so a test can rely on contention from its
    // next line on.
    explicit Holder(std::mutex& m) : m_thread([this, &m] {
        std::lock_guard lock(m);
        m_locked.set_value();
        m_release.get_future().wait();
    })
    {
        m_locked.get_future().wait();
    }
    // Call it exactly once: a second set_value on the same promise throws std::future_error.
    void release() { m_release.set_value(); }
    // The thread ends only after release(), so destroying an unreleased Holder would block forever
    // in this join.
    ~Holder() { m_thread.join(); }

private:
    // The promises are declared before the thread because members are built in this order: the
    // thread uses both as soon as it starts.
    std::promise<void> m_locked;
    std::promise<void> m_release;
    std::thread m_thread;
};

// The owner object whose member functions run on a SmartThread. The test and the thread steer each
// other through the Conditionals, where 1 means the event has happened.
struct Worker {
    std::atomic<int> runs{0};
    Conditional stop;
    // Written by the test after the thread has already started, so the thread may read it only
    // once selfKnown is 1.
    SmartThread* self = nullptr;
    std::atomic<bool> deadlockRaised{false};
    Conditional selfKnown;
    Conditional attempted;

    void loop()
    {
        ++runs;
        stop.waitFor(10000, 1);
    }
    void joinItself()
    {
        selfKnown.waitFor(10000, 1);
        try {
            self->join();
        } catch (const std::system_error& e) {
            deadlockRaised = e.code() == std::errc::resource_deadlock_would_occur;
        }
        // Set after a caught error as well as after a normal return, so the test is released in
        // both cases.
        attempted.set(1);
    }
};

} // namespace

TEST(TryLockUntilStopped, TakesAFreeMutexWithoutAskingTheStopTest)
{
    SimRootGuard sim;
    std::mutex m;
    int asked = 0;
    // The stop test would say stop at its first call, so success with a count of 0 shows that the
    // mutex is tried before the test is asked.
    EXPECT_TRUE(tryLockUntilStopped(100, [&] { return ++asked, true; }, m));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(m.try_lock());   // held by us
    m.unlock();
    // The mutex is free again here and would be taken without asking, yet the empty function still
    // raises: it is checked before the first attempt.
    EXPECT_THROW(tryLockUntilStopped(100, std::function<bool()>(), m), std::bad_function_call);
}

TEST(TryLockUntilStopped, GivesUpWhenToldAskingBeforeAndAfterEachPause)
{
    SimRootGuard sim;
    std::mutex m;
    Holder holder(m);
    // Zero and negative intervals must behave like a real pause of 1 ms: the same three questions,
    // and no endless wait.
    for (int interval : {1, 0, -1}) {
        int asked = 0;
        EXPECT_FALSE(tryLockUntilStopped(interval, [&] { return ++asked == 3; }, m));
        EXPECT_EQ(asked, 3);   // before, after the pause, before again
    }
    // Needed before the scope ends, since the Holder's destructor joins a thread that waits for
    // this.
    holder.release();
}

TEST(TryLockUntilStopped, GetsTheMutexOnceItsHolderLetsGo)
{
    SimRootGuard sim;
    std::mutex m;
    auto holder = std::make_unique<Holder>(m);
    int asked = 0;
    bool locked = tryLockUntilStopped(1, [&] {
        // Letting go at the second question means that at least one attempt has failed by then.
        // The limit of 1000 questions turns a lock that never comes into a failed check.
        if (++asked == 2)
            holder->release();
        return asked > 1000;
    }, m);
    EXPECT_TRUE(locked);
    holder.reset();
    m.unlock();
}

TEST(SmartThread, RunsTheOwnersMemberFunctionUntilJoined)
{
    SimRootGuard sim;
    Worker worker;
    auto* thread = new SmartThread(&Worker::loop, &worker);
    // May run before loop() reaches its wait; the Conditional keeps the state, so the signal
    // cannot be lost.
    worker.stop.set(1);
    thread->join();
    thread->join();   // joining again is harmless
    delete thread;
    EXPECT_EQ(worker.runs, 1);
}

TEST(SmartThread, JoiningFromItsOwnThreadRaisesResourceDeadlock)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer aborts inside a thread's join of itself";
#endif
    SimRootGuard sim;
    Worker worker;
    auto* thread = new SmartThread(&Worker::joinItself, &worker);
    // The pointer is stored first and announced second; the other way round the thread could call
    // join through a null pointer.
    worker.self = thread;
    worker.selfKnown.set(1);
    // Only one thread may join at a time: wait for the thread's own attempt.
    EXPECT_TRUE(worker.attempted.waitFor(10000, 1));
    thread->join();
    delete thread;
    EXPECT_TRUE(worker.deadlockRaised);
}

TEST(SmartThread, DeletingOneNeverJoinedEndsTheProcess)
{
    SimRootGuard sim;
    // The threadsafe style runs the test anew in a fresh process, which suits a body that starts
    // threads better than a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Worker worker;
            auto* thread = new SmartThread(&Worker::loop, &worker);
            delete thread;
        },
        "");
}

TEST(StringFormat, FormatsOneOrTwoTexts)
{
    SimRootGuard sim;
    // A null second text selects the call with one argument. In the last row "%.2s" cuts "abcdef"
    // to "ab" and "%5s" pads "x" with four spaces to a width of five.
    struct Case {
        const char* format;
        const char* first;
        const char* second;
        const char* expected;
    };
    for (const Case& c : {Case{"Waiting for %s", "heartbeat", nullptr, "Waiting for heartbeat"},
                          Case{"%s=%s;", "port", "6633", "port=6633;"},
                          Case{"%s", "", nullptr, ""},
                          Case{"", "ignored", "too", ""},
                          Case{"%.2s|%5s", "abcdef", "x", "ab|    x"}}) {
        std::string result = c.second ? string_format(c.format, c.first, c.second) : string_format(c.format, c.first);
        EXPECT_EQ(result, c.expected) << c.format;
    }
}

TEST(StringFormat, ARejectedFormatRaises)
{
    SimRootGuard sim;
    try {
        // The width is one more than the largest 32-bit int, 2147483647, so the formatting call
        // reports an error and gives no length.
        string_format("%2147483648s", "x");
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error during formatting.");
    }
}

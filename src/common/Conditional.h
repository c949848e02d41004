#pragma once

#include "common/ExitWake.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// A small state with a last-run stamp, waited on by worker threads. As an
// API trigger the state 1 means "run now" and 0 "idle"; the stamp is set
// after each successful run and 0 stands for never, which is always stale.
class Conditional {
public:
    // Calendar time in whole seconds since 1970 (replaceable by tests).
    using CalendarClock = int64_t (*)();
    using Observer = std::shared_ptr<const std::function<void()>>;

    Conditional() = default;
    ~Conditional() = default;
    Conditional(const Conditional&) = delete;
    Conditional& operator=(const Conditional&) = delete;

    // Stores the state, then wakes every waiter.
    void set(uint8_t state);
    uint8_t get();

    // True when the state equals wanted before timeoutMs ends (0 or less:
    // the current comparison, without waiting); a wait also ends when the
    // process begins exiting.
    bool waitFor(int32_t timeoutMs, uint8_t wanted);
    // Waits until the state equals wanted, or gives up when the process is
    // exiting. Each set and the exiting flag wake the wait, so intervalMs,
    // the re-check period callers name, costs no wake-ups. Callers that must
    // know why it returned ask isExiting themselves.
    void waitUntil(int32_t intervalMs, uint8_t wanted);
    // As waitUntil, but also ends once ended() holds: true when the state
    // equals wanted. Whoever makes ended() true calls wake afterwards.
    bool waitUnless(uint8_t wanted, const std::function<bool()>& ended);
    // Wakes every waiter to look at its conditions again; the state stays.
    void wake();
    // Called after each set(0), outside the lock: for an owner that waits
    // on several triggers at once and would otherwise look at them on a
    // timer. Set before any other thread uses the object.
    void setLoweredHook(std::function<void()> hook);

    void updateTime();
    void resetTime();
    // True when more than seconds passed since the stamp (always, for 0).
    bool isOlderThan(int64_t seconds);
    // The stamp, 0 for never.
    int64_t timeStamp();

    // One thread that waits on several conditionals (the refresh scheduler)
    // learns of each change of state or stamp: the observer runs after
    // every set, updateTime and resetTime, outside the lock. One observer
    // at a time; forget removes it only when it is still the one given.
    void observe(Observer observer);
    void forget(const Observer& observer);

    static void setCalendarClock(CalendarClock clock);
    static int64_t now();

private:
    void changed();

    ExitWake m_wake;
    std::function<void()> m_loweredHook;
    uint8_t m_state = 0;
    int64_t m_timeStamp = 0;
    Observer m_observer;

    static std::atomic<CalendarClock> s_clock;
};

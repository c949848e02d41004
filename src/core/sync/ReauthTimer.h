#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The calendar clock of the re-authentication timer: the system clock, or
// the one a test installs. Waits last at most a second before the clock is
// read again, so a clock that jumps (the machine's or a test's) is followed.
struct ReauthClock {
    using duration = std::chrono::system_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ReauthClock>;
    static constexpr bool is_steady = false;

    // Seconds since 1970; null restores the system clock.
    using Source = int64_t (*)();
    static void set(Source source);
    static time_point now();
    static int64_t seconds();

private:
    static std::atomic<Source> s_source;
};

struct ReauthWaitTraits {
    static ReauthClock::duration to_wait_duration(const ReauthClock::duration& d);
    static ReauthClock::duration to_wait_duration(const ReauthClock::time_point& t);
};

// The single-sign-on re-authentication timer: armed for a time before the
// sign-on expires, it asks the desktop program to run the MFA check again,
// and keeps asking every 5 seconds while the program is busy or absent. All
// timer work runs on one strand, so arming, cancelling and the handler never
// overlap; each posted task holds only a weak reference to this object.
class ReauthTimer : public std::enable_shared_from_this<ReauthTimer> {
public:
    struct Hooks {
        std::function<bool()> ssoEnabled;
        // The sign-on's expiry in seconds since 1970, 0 when not set.
        std::function<int64_t()> ssoExpiry;
        std::function<bool()> connecting;
        // Sends the MFA request (code 24); true when it was delivered.
        std::function<bool()> requestMfa;
    };

    static std::shared_ptr<ReauthTimer> create(asio::any_io_executor strand, Hooks hooks);
    ReauthTimer(asio::any_io_executor strand, Hooks hooks);

    // Both return at once; the strand runs them in posting order.
    void start(int64_t seconds);
    void stop();
    // Asked on the strand; must not be called from it. True when a timer
    // exists and its time has passed; dueAt receives that time.
    bool isDue(int64_t* dueAt = nullptr);
    // True while a timer waits for a time still ahead.
    bool isRunning();

private:
    using Timer = asio::basic_waitable_timer<ReauthClock, ReauthWaitTraits>;

    void arm(int64_t seconds);
    void disarm();
    void expired(const std::error_code& error);
    template <class Answer>
    Answer ask(std::function<Answer(ReauthTimer&)> question, Answer fallback);

    asio::any_io_executor m_strand;
    Hooks m_hooks;
    // Touched only on the strand.
    std::unique_ptr<Timer> m_timer;
};

/*
 * Runs a calendar-time timer that requests an MFA check when it ends, and tries again five seconds
 * later if the request was not delivered. start() and stop() post their work to the strand, and
 * ask() posts a question there and waits for the answer, so m_timer needs no lock. arm() begins a
 * wait; expired() handles its end and may call arm() again.
 */
#include "core/sync/ReauthTimer.h"

#include "common/KYVLogger.h"

#include <asio/post.hpp>

#include <algorithm>
#include <future>

std::atomic<ReauthClock::Source> ReauthClock::s_source{nullptr};

void ReauthClock::set(Source source)
{
    s_source = source;
}

int64_t ReauthClock::seconds()
{
    // The source is loaded once into a local, so a set(nullptr) between the test and the call
    // cannot lead to a call through null.
    if (Source source = s_source.load())
        return source();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ReauthClock::time_point ReauthClock::now()
{
    if (Source source = s_source.load())
        return time_point(std::chrono::seconds(source()));
    return time_point(std::chrono::system_clock::now().time_since_epoch());
}

ReauthClock::duration ReauthWaitTraits::to_wait_duration(const ReauthClock::duration& d)
{
    // Asio compares the expiry with the clock again after each step, so a wait of 90 seconds is
    // made of steps of at most one. A time already past gives zero, not a negative wait.
    return std::clamp<ReauthClock::duration>(d, ReauthClock::duration::zero(), std::chrono::seconds(1));
}

ReauthClock::duration ReauthWaitTraits::to_wait_duration(const ReauthClock::time_point& t)
{
    return to_wait_duration(t - ReauthClock::now());
}

std::shared_ptr<ReauthTimer> ReauthTimer::create(asio::any_io_executor strand, Hooks hooks)
{
    // Shared ownership is required: without it weak_from_this() is empty and the posted tasks
    // would do nothing.
    return std::make_shared<ReauthTimer>(std::move(strand), std::move(hooks));
}

ReauthTimer::ReauthTimer(asio::any_io_executor strand, Hooks hooks)
    : m_strand(std::move(strand)), m_hooks(std::move(hooks))
{
}

// The argument is a point in time in seconds since 1970, not a delay.
void ReauthTimer::start(int64_t seconds)
{
    asio::post(m_strand, [weak = weak_from_this(), seconds] {
        if (auto self = weak.lock())
            self->arm(seconds);
    });
}

void ReauthTimer::stop()
{
    asio::post(m_strand, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->disarm();
    });
}

template <class Answer>
Answer ReauthTimer::ask(std::function<Answer(ReauthTimer&)> question, Answer fallback)
{
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = answer->get_future();
    asio::post(m_strand, [weak = weak_from_this(), answer, question, fallback] {
        auto self = weak.lock();
        answer->set_value(self ? question(*self) : fallback);
    });
    // Blocks until the posted task has run. On the strand itself that task could not start before
    // get() returned, which would be a deadlock.
    return future.get();
}

bool ReauthTimer::isDue(int64_t* dueAt)
{
    const auto [due, at] = ask<std::pair<bool, int64_t>>(
        [](ReauthTimer& self) {
            if (!self.m_timer)
                return std::make_pair(false, int64_t{0});
            const auto expiry = self.m_timer->expiry();
            const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
            return std::make_pair(expiry < ReauthClock::now(), at);
        },
        {false, 0});
    if (dueAt)
        *dueAt = at;
    return due;
}

bool ReauthTimer::isRunning()
{
    // The opposite of the test in isDue(): a timer whose expiry equals the present moment is
    // running, not yet due. Without a timer both answer false.
    return ask<bool>([](ReauthTimer& self) { return self.m_timer && self.m_timer->expiry() >= ReauthClock::now(); },
                     false);
}

void ReauthTimer::arm(int64_t seconds)
{
    if (!m_hooks.ssoEnabled())
        return;
    // Replacing the timer cancels the wait of the one before.
    m_timer = std::make_unique<Timer>(m_strand, ReauthClock::time_point(std::chrono::seconds(seconds)));
    // The raw pointer is only compared, never dereferenced, because its timer may be gone when the
    // handler runs.
    m_timer->async_wait([weak = weak_from_this(), timer = m_timer.get()](const std::error_code& error) {
        auto self = weak.lock();
        if (!self)
            return;
        // A wait that ended just before its timer was replaced counts as cancelled.
        self->expired(self->m_timer.get() == timer ? error : asio::error::operation_aborted);
    });
}

void ReauthTimer::disarm()
{
    if (!m_timer)
        return;
    KYV_LOG(LOG_DEBUG, "SSO: Stopping reauth timer");
    m_timer->cancel();
    // With the pointer null, a handler already queued for this timer no longer matches and counts
    // as cancelled.
    m_timer.reset();
}

void ReauthTimer::expired(const std::error_code& error)
{
    const int64_t expiry = m_hooks.ssoExpiry();
    // An expiry of 0 means not set and does not stop the request. With an expiry of 1000 the check
    // is still requested at 1000, but at 1001 the retries end.
    if (error == asio::error::operation_aborted || (expiry != 0 && expiry < ReauthClock::seconds())) {
        KYV_LOG(LOG_DEBUG, "SSO: Timer canceled or missed reauth window");
        return;
    }
    KYV_LOG(LOG_DEBUG, "SSO: Notifying GUI to trigger MFA");
    const bool delivered = !m_hooks.connecting() && m_hooks.requestMfa();
    if (delivered)
        return;
    KYV_LOG(LOG_INFO, "SSO: GUI is busy or not connected, so we have to try again later.");
    // arm() asks ssoEnabled() again, so the retries also end once single sign-on is switched off.
    arm(ReauthClock::seconds() + 5);
}

#include "platform/sockets/HangUpWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kyv::platform {

namespace {
// The keys of the wake and timer descriptors; a watched socket's key is its caller's.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0} - 1;
} // namespace

HangUpWatch::HangUpWatch()
    : m_poll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
    if (!m_timer.valid()) m_poll.reset();
    if (!valid()) return;
    for (const auto& [fd, key] : {std::pair{m_wake.get(), kWakeKey}, std::pair{m_timer.get(), kTimerKey}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, fd, &event) != 0) m_poll.reset();
    }
}

HangUpWatch::~HangUpWatch() = default;

bool HangUpWatch::add(LoopbackSocket::Handle socket, std::uint64_t key)
{
    epoll_event event{};
    // Once: a hung-up peer stays hung up, and the waiter is told about it once.
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = key;
    return valid() && ::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, socket, &event) == 0;
}

void HangUpWatch::remove(LoopbackSocket::Handle socket)
{
    if (valid()) ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, socket, nullptr);
}

void HangUpWatch::wake()
{
    const std::uint64_t one = 1;
    // A full counter already holds a wake-up: a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
}

void HangUpWatch::wakeAt(std::chrono::steady_clock::time_point when)
{
    if (!valid()) return;
    // The steady clock is the monotonic one; a zero time would disarm.
    itimerspec at{};
    if (when != std::chrono::steady_clock::time_point::max()) {
        const auto since = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count(), 1);
        at.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    }
    ::timerfd_settime(m_timer.get(), TFD_TIMER_ABSTIME, &at, nullptr);
}

std::vector<std::uint64_t> HangUpWatch::wait(int timeoutMs)
{
    std::vector<std::uint64_t> keys;
    if (!valid()) return keys;
    epoll_event events[16];
    const int count = ::epoll_wait(m_poll.get(), events, 16, timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey || events[i].data.u64 == kTimerKey) {
            std::uint64_t drained = 0;
            const int fd = events[i].data.u64 == kWakeKey ? m_wake.get() : m_timer.get();
            [[maybe_unused]] const ssize_t got = ::read(fd, &drained, sizeof drained);
        } else {
            keys.push_back(events[i].data.u64);
        }
    }
    return keys;
}

} // namespace kyv::platform

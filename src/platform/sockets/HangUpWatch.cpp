#include "platform/sockets/HangUpWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace kyv::platform {

namespace {
// The wake descriptor's key; a watched socket's key is its caller's.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
} // namespace

HangUpWatch::HangUpWatch()
    : m_poll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!valid()) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, m_wake.get(), &event) != 0) m_poll.reset();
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

std::vector<std::uint64_t> HangUpWatch::wait(int timeoutMs)
{
    std::vector<std::uint64_t> keys;
    if (!valid()) return keys;
    epoll_event events[16];
    const int count = ::epoll_wait(m_poll.get(), events, 16, timeoutMs);
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake.get(), &drained, sizeof drained);
        } else {
            keys.push_back(events[i].data.u64);
        }
    }
    return keys;
}

} // namespace kyv::platform

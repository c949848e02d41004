#include "platform/net/AddressChangeNotify.h"

#include "platform/host/ChangeMarker.h"
#include "platform/host/Win32Error.h"
#include "platform/net/NetState.h"
#include "platform/processes/ProcessEvent.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace kyv::platform {

namespace {

// Without a watch (no inotify instance left), the wait reads the counter at
// this pace.
constexpr auto kPoll = std::chrono::milliseconds(20);

bool takeFault(const char* name)
{
    bool armed = false;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { armed = NetState::takeFault(tx, name); });
    return armed;
}

// Blocks until the marker was written, the other descriptor is readable or
// the time has passed (none: no limit), and takes the marker's events in:
// the caller reads the counter and the other's state after each. A
// descriptor of -1 is left out.
void awaitMarker(int watch, int other, std::optional<std::chrono::steady_clock::duration> left)
{
    int timeout = -1;
    if (left)
        timeout = static_cast<int>(
            std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 0, INT_MAX));
    pollfd descriptors[2] = {{watch, POLLIN, 0}, {other, POLLIN, 0}};
    if (::poll(descriptors, 2, timeout) <= 0)
        return;
    if (watch < 0 || descriptors[0].revents == 0)
        return;
    ChangeMarker::drain(watch);
}

} // namespace

AddressChangeNotify::~AddressChangeNotify()
{
    unwatch();
}

void AddressChangeNotify::unwatch()
{
    if (m_watch >= 0)
        ::close(m_watch);
    m_watch = -1;
}

bool AddressChangeNotify::createEvent()
{
    if (takeFault(kFaultEvent))
        return false;
    m_event = true;
    return true;
}

uint32_t AddressChangeNotify::notifyAddrChange()
{
    if (!m_event)
        return Win32Error::kInvalidHandle;
    if (takeFault(kFaultRegister))
        return Win32Error::kNotSupported;
    // Watched before the counter is read, so that a change in between still
    // wakes the wait.
    unwatch();
    m_watch = ChangeMarker::watch(NetState::addressChangeMarker());
    m_registeredAt = NetState::addressChangeCounter();
    return Win32Error::kIoPending;
}

uint32_t AddressChangeNotify::wait(uint32_t timeoutMs)
{
    return waitAny(timeoutMs, nullptr);
}

uint32_t AddressChangeNotify::wait(uint32_t timeoutMs, const ProcessEvent& alsoEnd)
{
    return waitAny(timeoutMs, &alsoEnd);
}

uint32_t AddressChangeNotify::waitAny(uint32_t timeoutMs, const ProcessEvent* alsoEnd)
{
    const bool forever = timeoutMs == kInfinite;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int other = alsoEnd && alsoEnd->valid() ? alsoEnd->m_fd.get() : -1;
    for (;;) {
        if (m_registeredAt && NetState::addressChangeCounter() != *m_registeredAt)
            return kWaitObject0;
        if (alsoEnd && alsoEnd->isSet())
            return kWaitObject0 + 1;
        const auto now = std::chrono::steady_clock::now();
        if (!forever && now >= deadline)
            return kWaitTimeout;
        std::optional<std::chrono::steady_clock::duration> left;
        if (!forever)
            left = deadline - now;
        if (!m_registeredAt)
            awaitMarker(-1, other, left);
        else if (m_watch < 0)
            awaitMarker(-1, other, left ? std::min<std::chrono::steady_clock::duration>(kPoll, *left) : kPoll);
        else
            awaitMarker(m_watch, other, left);
    }
}

bool AddressChangeNotify::cancel()
{
    const bool registered = m_registeredAt.has_value();
    m_registeredAt.reset();
    unwatch();
    return registered;
}

void AddressChangeNotify::closeEvent()
{
    cancel();
    m_event = false;
}

} // namespace kyv::platform

/*
 * Merges two wake-up sources into one wait: an eventfd that setEvent raises and an inotify watch
 * on the marker file of registry writes. The marker only tells that something was written; the
 * reg_changes table then decides whether a row newer than the serial kept at registration fits the
 * key and filter. createEvent has to come before registering, setting or waiting. A found change
 * clears the stored serial, which ends the registration.
 */
#include "platform/registry/RegistryChangeNotify.h"

#include "platform/host/ChangeMarker.h"
#include "platform/host/HostState.h"
#include "platform/host/Win32Error.h"
#include "platform/registry/RegistryTables.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <thread>

namespace kyv::platform {

namespace {

constexpr uint32_t kKnownChanges = RegistryChangeNotify::kChangeName | RegistryChangeNotify::kChangeAttributes |
    RegistryChangeNotify::kChangeLastSet | RegistryChangeNotify::kChangeSecurity;
// Without a watch (no inotify instance left), the wait reads the counter at
// this pace.
constexpr auto kPoll = std::chrono::milliseconds(20);

} // namespace

RegistryChangeNotify::~RegistryChangeNotify()
{
    closeEvent();
}

std::string RegistryChangeNotify::registryChangeMarker()
{
    return RegistryTables::changeMarker();
}

bool RegistryChangeNotify::createEvent()
{
    if (m_event >= 0)
        return true;
    // Reading an eventfd sets its count back to zero, which gives the auto-reset. Non-blocking
    // mode lets wait test it without getting stuck.
    m_event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_event >= 0;
}

void RegistryChangeNotify::unwatch()
{
    if (m_watch >= 0)
        ::close(m_watch);
    m_watch = -1;
}

uint32_t RegistryChangeNotify::notifyChangeKeyValue(const Registry::Key& key, bool watchSubtree, uint32_t filter)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    // Unknown bits are refused, and kThreadAgnostic alone is too, since it names no change to wait
    // for.
    if (m_event < 0 || (filter & kKnownChanges) == 0 || (filter & ~(kKnownChanges | kThreadAgnostic)) != 0)
        return Win32Error::kInvalidParameter;
    if (key.access() == Registry::Access::Write)
        return Win32Error::kAccessDenied;
    // Watched before the counter is read, so that a change in between still
    // wakes the wait.
    unwatch();
    // Cleared before the new serial is read, so a failed read leaves no registration instead of
    // the previous one.
    m_registeredAt.reset();
    m_watch = ChangeMarker::watch(RegistryTables::changeMarker());
    try {
        uint64_t counter = 0;
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) { counter = RegistryTables::changeCounter(tx); });
        m_registeredAt = counter;
    } catch (const std::exception&) {
        unwatch();
        return Win32Error::kRegistryIoFailed;
    }
    m_path = key.path();
    m_subtree = watchSubtree;
    m_filter = filter;
    return Win32Error::kSuccess;
}

bool RegistryChangeNotify::changedSinceRegistration()
{
    if (!m_registeredAt)
        return false;
    bool changed = false;
    try {
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) {
            // The subtree test compares one character more than the path, the backslash: a watch
            // on "HKLM\SOFTWARE\KYV" matches "HKLM\SOFTWARE\KYV\X" but not "HKLM\SOFTWARE\KYVX".
            changed = !tx.query("SELECT 1 FROM reg_changes WHERE serial > CAST(? AS INTEGER)"
                                " AND (filter & CAST(? AS INTEGER)) != 0"
                                " AND (key = CAST(? AS TEXT) OR (CAST(? AS INTEGER) != 0"
                                " AND substr(key, 1, length(CAST(? AS TEXT)) + 1) = (CAST(? AS TEXT) || '\\') COLLATE NOCASE))"
                                " LIMIT 1",
                                {std::to_string(*m_registeredAt), std::to_string(m_filter), m_path,
                                 m_subtree ? "1" : "0", m_path, m_path})
                           .empty();
        });
    } catch (const std::exception&) {
        // A host state that cannot be read tells of no change; the caller's
        // time-out still ends the wait.
        return false;
    }
    if (changed) {
        // One signal per registration, as on Windows.
        m_registeredAt.reset();
        unwatch();
    }
    return changed;
}

bool RegistryChangeNotify::setEvent()
{
    if (m_event < 0)
        return false;
    const uint64_t one = 1;
    // A full counter is still a signalled event.
    return ::write(m_event, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

uint32_t RegistryChangeNotify::wait(uint32_t timeoutMs)
{
    if (m_event < 0)
        return kWaitFailed;
    const bool forever = timeoutMs == kInfinite;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        uint64_t count = 0;
        if (::read(m_event, &count, sizeof count) == sizeof count)
            return kWaitObject0;
        // Asked before the deadline is tested, so a time-out of 0 still reports a change that has
        // already happened.
        if (changedSinceRegistration())
            return kWaitObject0;
        const auto now = std::chrono::steady_clock::now();
        if (!forever && now >= deadline)
            return kWaitTimeout;
        // Rounded up: with 0.4 ms left, poll gets 1 and sleeps, where 0 would make the loop spin
        // until the deadline.
        long long ms = forever ? -1 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd descriptors[2] = {{m_event, POLLIN, 0}, {m_watch, POLLIN, 0}};
        nfds_t watched = m_watch >= 0 ? 2 : 1;
        if (m_registeredAt && m_watch < 0)
            ms = ms < 0 ? kPoll.count() : std::min<long long>(ms, kPoll.count());
        // The marker's events are drained before the table is asked again. Left unread, they would
        // make each later poll return at once, while a write after the drain raises a new event.
        if (::poll(descriptors, watched, static_cast<int>(std::min<long long>(ms, INT_MAX))) > 0 && watched == 2 &&
            (descriptors[1].revents & POLLIN))
            ChangeMarker::drain(m_watch);
    }
}

void RegistryChangeNotify::closeEvent()
{
    m_registeredAt.reset();
    unwatch();
    if (m_event >= 0)
        ::close(m_event);
    m_event = -1;
}

} // namespace kyv::platform

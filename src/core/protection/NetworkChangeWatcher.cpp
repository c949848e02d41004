/*
 * Runs the loop that reconnects when the default route moves to another adapter. The loop takes a
 * first adapter as its baseline, rests while the watch is off, then blocks until an address change
 * and compares the adapter it finds with the baseline before it stops the watch and reconnects. It
 * acts through the hooks; the static functions supply the system's side of them, such as the
 * address wait and the route lookup. The resting watcher and whoever sets the watch flag share one
 * process-wide wake object, so the flag has to be set before the wake-up is sent.
 */
#include "core/protection/NetworkChangeWatcher.h"

#include "common/ExitWake.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTNetworking.h"
#include "platform/net/AddressChangeNotify.h"

#include <utility>

namespace {

ExitWake& watchWake()
{
    // Never destroyed, so a watcher still resting at exit can use it.
    static ExitWake* wake = new ExitWake();
    return *wake;
}

} // namespace

NetworkChangeWatcher::NetworkChangeWatcher(Hooks hooks) : m_hooks(std::move(hooks)) { }

NetworkChangeWatcher::Adapter NetworkChangeWatcher::defaultGatewayAdapter()
{
    const int index = VTNetworking::getDefaultRouteInterfaceIndex();
    // Index 0 stands for no default route and gives no adapter, without a lookup.
    return index == 0 ? nullptr : KYVAdapters::getAdapterByIndex(static_cast<uint64_t>(index));
}

// Cut short when the process begins exiting, so that the shutdown's join
// does not wait out a retry.
void NetworkChangeWatcher::defaultSleep(std::chrono::milliseconds length)
{
    waitForExit(length);
}

bool NetworkChangeWatcher::waitForNetworkChangeEvent(int timeoutMs, const Sleep& sleep)
{
    using kyv::platform::AddressChangeNotify;
    // A negative time-out is no length to sleep, so kUntilChange (-1) becomes 1000 ms here and
    // kInfinite in the wait below.
    const std::chrono::milliseconds failedSleep(timeoutMs < 0 ? kWaitMs : timeoutMs);
    AddressChangeNotify notify;
    if (!notify.createEvent()) {
        sleep(failedSleep);
        KYV_LOG(LOG_INFO, "waitForNetworkChangeEvent: could not create event to monitor for network changes");
        return false;
    }
    const uint32_t answer = notify.notifyAddrChange();
    // Pending is the good answer: the request is registered and signals the event later.
    if (answer != kyv::platform::ERROR_IO_PENDING) {
        notify.closeEvent();
        sleep(failedSleep);
        KYV_LOG(LOG_INFO, "waitForNetworkChangeEvent: NotifyAddrChange error..." + std::to_string(answer));
        return false;
    }
    const uint32_t limit = timeoutMs < 0 ? AddressChangeNotify::kInfinite : static_cast<uint32_t>(timeoutMs);
    // The exit event ends the wait as well, but not with kWaitObject0, so an exit is reported as
    // no change.
    const uint32_t ended = notify.wait(limit, exitingEvent());
    const bool changed = ended == AddressChangeNotify::kWaitObject0;
    if (changed)
        KYV_LOG(LOG_INFO, "waitForNetworkChangeEvent: network change detected");
    else if (ended == AddressChangeNotify::kWaitTimeout)
        KYV_LOG(LOG_TRACE, "waitForNetworkChangeEvent: timeout waiting for network change");
    // The request refers to the event, so it is withdrawn before the event is closed.
    notify.cancel();
    notify.closeEvent();
    return changed;
}

std::string NetworkChangeWatcher::describe(const Adapter& adapter)
{
    return adapter ? adapter->toString() : std::string("none");
}

NetworkChangeWatcher::Adapter NetworkChangeWatcher::lookUpWithRetries(const char* message)
{
    Adapter adapter = m_hooks.gatewayAdapter();
    // At most six lookups with five one-second sleeps between them; the exit is checked before
    // each sleep.
    for (int retry = 0; !adapter && retry < kLookupRetries && !m_hooks.exiting(); ++retry) {
        KYV_LOG(LOG_DEBUG, message);
        m_hooks.sleep(std::chrono::seconds(1));
        adapter = m_hooks.gatewayAdapter();
    }
    return adapter;
}

void NetworkChangeWatcher::restUntilWatching(const std::function<bool()>& watching)
{
    ExitWake& wake = watchWake();
    std::unique_lock lock(wake.mutex());
    wake.wait(lock, watching);
}

void NetworkChangeWatcher::watchingChanged()
{
    ExitWake& wake = watchWake();
    {
        // Taking the lock for a moment makes the notification wait for a check of the flag already
        // under way. Without it, a watcher that has just read false but does not wait yet would
        // miss the wake-up.
        std::lock_guard lock(wake.mutex());
    }
    wake.notifyAll();
}

void NetworkChangeWatcher::run()
{
    // Counted from the start of the thread, so changes in the first 60 seconds are skipped too.
    auto lastReconnect = m_hooks.now();
    Adapter previous = lookUpWithRetries("watchNetworkAdapters: no initial gateway info sleeping, and try again...");
    KYV_LOG(LOG_DEBUG, "watchNetworkAdapters: Initial gateway adapter is " + describe(previous));
    while (!m_hooks.exiting()) {
        if (!m_hooks.watching()) {
            if (m_hooks.restUntilWatching)
                m_hooks.restUntilWatching();
            else
                m_hooks.sleep(std::chrono::milliseconds(100));
            continue;
        }
        // A change while the watch was off (the watcher's own reconnect)
        // ends the wait and is passed over like one that came after it.
        if (!m_hooks.waitForChange(kUntilChange) || !m_hooks.watching())
            continue;
        // A skipped change leaves previous alone, so the next one is still compared with the older
        // adapter.
        if (m_hooks.now() - lastReconnect < kMinimumGap) {
            KYV_LOG(LOG_INFO, "watchNetworkAdapters: Skipping: detected network change < 60s between changes");
            continue;
        }
        KYV_LOG(LOG_INFO, "watchNetworkAdapters: detected adapter change");
        Adapter current = lookUpWithRetries("watchNetworkAdapters: no new gateway info, sleeping and try again...");
        // With no previous adapter, any adapter found counts as a change. A failed lookup clears
        // previous, so the next change that finds an adapter reconnects, even if it is the same
        // one as before.
        if (!current || (previous && !current->notEquals(*previous))) {
            KYV_LOG(LOG_INFO, "watchNetworkAdapters: Skipping detected adapter change - failed reconnect logic");
            previous = current;
            continue;
        }
        KYV_LOG(LOG_INFO, "watchNetworkAdapters: Reconnecting because detected adapter change");
        KYV_LOG(LOG_INFO, "watchNetworkAdapters: before change: " + describe(previous));
        KYV_LOG(LOG_INFO, "watchNetworkAdapters: after change adapter details: " + describe(current));
        m_hooks.stopWatching();
        // The gap runs from the start of the reconnect, however long that takes.
        lastReconnect = m_hooks.now();
        m_hooks.reconnect();
        // Reconnecting can itself move the default route, so the baseline is read afresh.
        previous = lookUpWithRetries("watchNetworkAdapters: no gateway info after reconnecting, sleeping and try again...");
    }
}

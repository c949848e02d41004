#pragma once

#include "platform/host/HostDescriptor.h"
#include "platform/sockets/LoopbackSocket.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kyv::platform {

// One thread's wait for the peers of several connected sockets to hang up,
// as a Windows server waits on FD_CLOSE events of WSAEventSelect together
// with an event and a waitable timer of its own. Sockets join and leave the
// watch, and the timer is set, from any thread without waking the waiter; a
// socket's hang-up is reported once.
class HangUpWatch {
public:
    HangUpWatch();
    ~HangUpWatch();
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    bool valid() const { return m_poll.valid() && m_wake.valid(); }

    // Watches socket until remove(); its hang-up is reported with key. A
    // socket is removed before it is closed.
    bool add(LoopbackSocket::Handle socket, std::uint64_t key);
    void remove(LoopbackSocket::Handle socket);

    // Ends the current or the next wait; safe from any thread.
    void wake();

    // The current and later waits end at when (max: never), which replaces
    // the time set before; safe from any thread.
    void wakeAt(std::chrono::steady_clock::time_point when);

    // Waits until a watched peer hangs up, wake() is called, the time set by
    // wakeAt() comes or timeoutMs passes (-1: no limit); the keys of the
    // sockets whose peers hung up.
    std::vector<std::uint64_t> wait(int timeoutMs);

private:
    HostDescriptor m_poll;
    HostDescriptor m_wake;
    HostDescriptor m_timer;
};

} // namespace kyv::platform

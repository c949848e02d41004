#pragma once

#include <cstdint>
#include <optional>

namespace kyv::platform {

class ProcessEvent;

// One overlapped IPv4 address-change notification (NotifyAddrChange) and
// the event it signals, over the simulated host's address-change counter
// (NetState::addressChangeCounter), which every process of the root moves
// when it changes an interface's addresses. The wait blocks until the
// counter's marker file (NetState::addressChangeMarker) is written, so that
// a change by any process wakes it at once. The calls answer as their Win32
// namesakes. Faults (NetState::setFault): "addr-change-event" makes the
// event's creation fail, "addr-change-register" makes the registration
// answer 50.
class AddressChangeNotify {
public:
    AddressChangeNotify() = default;
    ~AddressChangeNotify();
    AddressChangeNotify(const AddressChangeNotify&) = delete;
    AddressChangeNotify& operator=(const AddressChangeNotify&) = delete;

    static constexpr const char* kFaultEvent = "addr-change-event";
    static constexpr const char* kFaultRegister = "addr-change-register";
    static constexpr uint32_t kWaitObject0 = 0;
    static constexpr uint32_t kWaitTimeout = 258;

    // CreateEvent: false when the event cannot be made.
    bool createEvent();
    // NotifyAddrChange on the event: 997 (pending) once registered; 6 without an event.
    uint32_t notifyAddrChange();
    // WaitForSingleObject on the event: 0 once an address changed after the
    // registration, 258 when the time-out passed first (and without a registration).
    uint32_t wait(uint32_t timeoutMs);
    // As wait, over the notification's event and another together
    // (WaitForMultipleObjects): 1 once alsoEnd is set. kInfinite: no limit.
    uint32_t wait(uint32_t timeoutMs, const ProcessEvent& alsoEnd);
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    // CancelIPChangeNotify: false when nothing is registered.
    bool cancel();
    // CloseHandle of the event.
    void closeEvent();

private:
    uint32_t waitAny(uint32_t timeoutMs, const ProcessEvent* alsoEnd);
    void unwatch();

    bool m_event = false;
    std::optional<uint64_t> m_registeredAt;
    // The inotify descriptor that watches the marker while registered; -1
    // when it could not be set up (the wait then reads the counter at a pace).
    int m_watch = -1;
};

} // namespace kyv::platform

#pragma once

#include "platform/registry/Registry.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kyv::platform {

// RegNotifyChangeKeyValue in its asynchronous form, with the auto-reset
// event it signals (CreateEvent, SetEvent, WaitForSingleObject,
// CloseHandle). Every registry write of any process of the root moves the
// registry's change counter and marks what it changed (a value of a key, a
// key added or removed under its parent), then writes the counter's marker
// file (registryChangeMarker); a registered wait watches the marker with
// inotify, so that a change by any process wakes it at once, and then asks
// the counter whether the change was one of the watched key's. As on
// Windows a registration signals once: the caller registers again for the
// next change. The calls answer as their Win32 namesakes.
class RegistryChangeNotify {
public:
    // REG_NOTIFY_CHANGE_*: a subkey added or deleted, attributes, a value
    // set or deleted, the security descriptor. Attributes and security are
    // never changed in the simulated registry, so they never signal.
    static constexpr uint32_t kChangeName = 0x1;
    static constexpr uint32_t kChangeAttributes = 0x2;
    static constexpr uint32_t kChangeLastSet = 0x4;
    static constexpr uint32_t kChangeSecurity = 0x8;
    static constexpr uint32_t kThreadAgnostic = 0x10000000;
    static constexpr uint32_t kWaitObject0 = 0;
    static constexpr uint32_t kWaitTimeout = 258;
    static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    RegistryChangeNotify() = default;
    ~RegistryChangeNotify();
    RegistryChangeNotify(const RegistryChangeNotify&) = delete;
    RegistryChangeNotify& operator=(const RegistryChangeNotify&) = delete;

    // CreateEvent (auto-reset, not signalled): false when it cannot be made.
    bool createEvent();
    // RegNotifyChangeKeyValue(key, watchSubtree, filter, event, TRUE): 0
    // once registered; 6 for a key that is not open; 5 for a key opened
    // without KEY_NOTIFY (write access only); 87 without an event or for a
    // filter without a known change; 1016 when the host state fails.
    uint32_t notifyChangeKeyValue(const Registry::Key& key, bool watchSubtree, uint32_t filter);
    // SetEvent, from any thread: the next wait answers 0. False without an event.
    bool setEvent();
    // WaitForSingleObject on the event: 0 once a watched change came after
    // the registration (which then ends) or the event was set, 258 when the
    // time-out (kInfinite: none) passed first, kWaitFailed without an event.
    uint32_t wait(uint32_t timeoutMs);
    // CloseHandle of the event; the registration ends with it.
    void closeEvent();

    // The file every registry write touches after its commit.
    static std::string registryChangeMarker();

private:
    bool changedSinceRegistration();
    void unwatch();

    int m_event = -1;
    std::string m_path;
    bool m_subtree = false;
    uint32_t m_filter = 0;
    std::optional<uint64_t> m_registeredAt;
    // The inotify descriptor that watches the marker while registered; -1
    // when it could not be set up (the wait then reads the counter at a pace).
    int m_watch = -1;
};

} // namespace kyv::platform

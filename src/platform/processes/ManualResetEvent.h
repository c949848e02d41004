#pragma once

#include <atomic>

namespace kyv::platform {

// A manual-reset event (CreateEvent with bManualReset, SetEvent) that a
// wait of this layer can watch beside its own object, as
// WaitForMultipleObjects does: once set it stays set, and every wait that
// watches it ends at once. Safe to set from any thread, a signal handler
// included.
class ManualResetEvent {
public:
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    bool isSet() const { return m_set.load(std::memory_order_acquire); }

    // For the waits of this layer only: readable once set; -1 when the
    // system had no descriptor left, and then a wait reads isSet at a pace.
    int descriptor() const { return m_descriptor; }

private:
    std::atomic<bool> m_set{false};
    int m_descriptor = -1;
};

} // namespace kyv::platform

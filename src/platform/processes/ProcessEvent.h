#pragma once

#include "platform/host/HostDescriptor.h"

namespace kyv::platform {

// A manual-reset event (CreateEvent): once set it stays set until reset, and
// a process wait can end on it (Process::waitAny), as WaitForMultipleObjects
// ends on a process handle and an event together.
class ProcessEvent {
public:
    ProcessEvent();
    ProcessEvent(const ProcessEvent&) = delete;
    ProcessEvent& operator=(const ProcessEvent&) = delete;

    // False when the event could not be created; it then never ends a wait.
    bool valid() const { return m_fd.valid(); }
    void set() const;
    void reset() const;
    bool isSet() const;

private:
    friend class Process;
    friend class AddressChangeNotify;
    HostDescriptor m_fd;
};

} // namespace kyv::platform

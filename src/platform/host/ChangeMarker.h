#pragma once

#include <string>

namespace kyv::platform {

// A file that a facility's writers touch after each change they commit, so
// that a waiter in any process of the root wakes at once (inotify sees the
// close after the write). The change itself stays in the host state: a
// waiter reads it there after each wake-up, and a missed touch only costs
// the waiter its time-out.
class ChangeMarker {
public:
    // Writes the marker; called after the change's transaction committed.
    static void touch(const std::string& path);
    // An inotify descriptor that becomes readable when the marker is next
    // written (the file is made first, read-only, which wakes nobody); -1
    // when no watch can be set up.
    static int watch(const std::string& path);
    // Takes the queued events in, so that the next wait waits for a new write.
    static void drain(int watch);
};

} // namespace kyv::platform

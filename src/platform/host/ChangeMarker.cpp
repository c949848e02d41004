/*
 * Signals between processes through inotify on a marker file. A waiter calls watch once, then
 * drain after each wake-up.
 */
#include "platform/host/ChangeMarker.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kyv::platform {

void ChangeMarker::touch(const std::string& path)
{
    // No byte is written: closing a descriptor opened for writing is enough to raise
    // IN_CLOSE_WRITE.
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
        ::close(fd);
}

int ChangeMarker::watch(const std::string& path)
{
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
        ::close(fd);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return -1;
    if (::inotify_add_watch(watch, path.c_str(), IN_CLOSE_WRITE) < 0) {
        ::close(watch);
        return -1;
    }
    return watch;
}

void ChangeMarker::drain(int watch)
{
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop.
    while (::read(watch, events, sizeof events) > 0) {
    }
}

} // namespace kyv::platform

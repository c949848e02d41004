/*
 * Waits on pipes with poll and leaves the reading to the owned descriptor. The plain waitReadable
 * is waitAny with one entry; the one with a writer polls the process's end descriptor too, or
 * alternates short waits with looks at the process when there is none. A wait consumes no data, so
 * the caller still has to read after Ready.
 */
#include "platform/processes/PipeReader.h"

#include "platform/processes/ProcessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace kyv::platform {

bool PipeReader::setNonBlocking()
{
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

PipeReader::Wait PipeReader::waitReadable(int timeoutMs) const
{
    PipeReader* const self[] = {const_cast<PipeReader*>(this)};
    bool ready[1] = {};
    return waitAny(self, ready, 1, timeoutMs);
}

PipeReader::Wait PipeReader::waitReadable(int timeoutMs, const Process& writer) const
{
    const int ended = writer.endDescriptor();
    if (ended < 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            if (writer.wait(0) != Process::kWaitTimeout)
                return Wait::WriterEnded;
            int slice = 100;
            if (timeoutMs >= 0) {
                // Rounded up, so 0.4 ms left becomes a 1 ms wait rather than an early timeout. A
                // timeout of 250 ms runs as slices of about 100, 100 and 50.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return Wait::Timeout;
                slice = static_cast<int>(std::min<int64_t>(left.count(), slice));
            }
            if (const Wait wait = waitReadable(slice); wait != Wait::Timeout)
                return wait;
        }
    }
    pollfd entries[] = {{m_fd.get(), POLLIN, 0}, {ended, POLLIN, 0}};
    const int polled = ::poll(entries, 2, timeoutMs);
    // A signal ends the wait as Timeout, possibly before timeoutMs has passed.
    if (polled < 0)
        return errno == EINTR ? Wait::Timeout : Wait::Failed;
    if (polled == 0)
        return Wait::Timeout;
    // The pipe wins when both have fired, so remaining output is reported before the writer's end.
    return entries[0].revents != 0 ? Wait::Ready : Wait::WriterEnded;
}

PipeReader::Wait PipeReader::waitAny(PipeReader* const pipes[], bool ready[], std::size_t count, int timeoutMs)
{
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        // poll ignores a negative descriptor, so skipped pipes keep their place and ready[i] still
        // matches pipes[i].
        entries[i] = {pipes[i] && pipes[i]->valid() ? pipes[i]->m_fd.get() : -1, POLLIN, 0};
        ready[i] = false;
    }
    const int polled = ::poll(entries.data(), entries.size(), timeoutMs);
    if (polled < 0)
        return errno == EINTR ? Wait::Timeout : Wait::Failed;
    for (std::size_t i = 0; i < count; ++i)
        ready[i] = entries[i].fd >= 0 && (entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    return polled == 0 ? Wait::Timeout : Wait::Ready;
}

int64_t PipeReader::read(void* buffer, std::size_t size, std::error_code& error)
{
    return m_fd.read(buffer, size, error);
}

} // namespace kyv::platform

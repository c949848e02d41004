#include "platform/processes/PipeReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kyv::platform {

bool PipeReader::setNonBlocking()
{
    const int flags = ::fcntl(m_fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

PipeReader::Wait PipeReader::waitReadable(int timeoutMs) const
{
    PipeReader* const self[] = {const_cast<PipeReader*>(this)};
    bool ready[1] = {};
    return waitAny(self, ready, 1, timeoutMs);
}

PipeReader::Wait PipeReader::waitAny(PipeReader* const pipes[], bool ready[], std::size_t count, int timeoutMs)
{
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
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

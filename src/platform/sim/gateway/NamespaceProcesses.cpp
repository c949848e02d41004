#include "platform/sim/gateway/NamespaceProcesses.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace kyv::platform {
namespace {

// Waits until every one of the processes ended or the limit passed; true
// when they all ended.
bool awaitEnd(const std::vector<pid_t>& pids, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (pid_t pid : pids) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            continue; // already gone
        pollfd entry{fd, POLLIN, 0};
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR)
                break;
        }
        ::close(fd);
        if (ready <= 0)
            return false;
    }
    return true;
}

} // namespace

std::optional<ino_t> NamespaceProcesses::identity(const std::string& netns)
{
    struct stat info { };
    if (::stat(("/run/netns/" + netns).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_ino;
}

std::vector<pid_t> NamespaceProcesses::of(ino_t identity)
{
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        struct stat info { };
        // An ended process (a zombie) has left its namespaces.
        if (::stat(("/proc/" + std::string(entry->d_name) + "/ns/net").c_str(), &info) == 0 && info.st_ino == identity)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

bool NamespaceProcesses::end(ino_t identity, std::chrono::milliseconds grace)
{
    // A process may start another while the first ones end: look again
    // until a look finds none.
    for (int round = 0; round < 10; ++round) {
        std::vector<pid_t> pids = of(identity);
        if (pids.empty())
            return true;
        for (pid_t pid : pids)
            ::kill(pid, SIGTERM);
        if (!awaitEnd(pids, grace)) {
            for (pid_t pid : of(identity))
                ::kill(pid, SIGKILL);
            awaitEnd(of(identity), grace);
        }
    }
    return of(identity).empty();
}

} // namespace kyv::platform

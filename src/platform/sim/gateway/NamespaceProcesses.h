#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The processes that run in a named network namespace (/run/netns/NAME),
// whoever started them: the gateway's own and the machine's.
class NamespaceProcesses {
public:
    // The namespace's identity (its nsfs inode), none when no such name exists.
    static std::optional<ino_t> identity(const std::string& netns);

    // The processes whose network namespace that is (the caller excepted).
    static std::vector<pid_t> of(ino_t identity);

    // Ends them all: SIGTERM, then SIGKILL to what still runs after grace;
    // true once none is left, a new one started meanwhile included.
    static bool end(ino_t identity, std::chrono::milliseconds grace);
};

} // namespace kyv::platform

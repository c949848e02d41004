#include "platform/host/SimRoot.h"

#include <cstdlib>

namespace kyv::platform {

std::filesystem::path SimRoot::path()
{
    if (const char* root = std::getenv(kEnvName); root && *root)
        return std::filesystem::absolute(root).lexically_normal();
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".kyv-sim";
}

std::filesystem::path SimRoot::hostDir()
{
    return path() / "host";
}

} // namespace kyv::platform

#include "platform/host/SimRoot.h"

#include <cstdint>
#include <cstdlib>

namespace kyv::platform {

namespace {

uint32_t fnv1a(const std::string& text)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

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

std::string SimRoot::loopbackAddress()
{
    // From the spelling alone: an ordinary account's client cannot look
    // inside a private parent folder, and must still find the root's servers.
    std::string root = path().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const uint32_t hash = fnv1a(root);
    return "127." + std::to_string(1 + hash % 254) + "." + std::to_string((hash >> 8) % 256) + "." + std::to_string(1 + (hash >> 16) % 254);
}

} // namespace kyv::platform

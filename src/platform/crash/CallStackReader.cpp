/*
 * Records return addresses cheaply and turns them into names later. Capturing only walks the
 * stack; resolving first asks the dynamic loader which module holds each address, then runs
 * addr2line once per module to refine the answer. What the loader found stays wherever addr2line
 * gives nothing, so a frame may have a function but no file.
 */
#include "platform/crash/CallStackReader.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace kyv::platform {

namespace {

std::string demangle(const char* name)
{
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not mangled C++, such as "main", fails to demangle and is returned as it
    // stands.
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

std::string trimmed(const char* line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Drops what addr2line may add after the line number: "/src/a.cpp:42 (discriminator 3)"
    // becomes "/src/a.cpp:42".
    auto space = text.find(" (discriminator");
    if (space != std::string::npos) text.resize(space);
    return text;
}

} // namespace

std::vector<const void*> CallStackReader::capture(std::size_t skip)
{
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::vector<const void*> addresses;
    // frames[0] is capture() itself: with skip 2 and n 10, frames[3] to frames[9] are kept. A skip
    // beyond the depth gives an empty list.
    for (int i = static_cast<int>(skip) + 1; i < n; ++i) addresses.push_back(frames[i]);
    return addresses;
}

// Names, files and lines come from one addr2line run per module, which
// reads the debug information of binaries built with it.
std::vector<CallStackReader::Frame> CallStackReader::resolve(const std::vector<const void*>& addresses)
{
    std::vector<Frame> frames(addresses.size());
    std::map<std::string, std::vector<std::size_t>> byModule;
    std::vector<std::uintptr_t> offsets(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Dl_info info{};
        // An address that no module claims keeps its empty frame, so the result stays parallel to
        // the input.
        if (::dladdr(addresses[i], &info) == 0 || !info.dli_fname) continue;
        // A return address points past the call; step back into it.
        offsets[i] = reinterpret_cast<std::uintptr_t>(addresses[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
        if (info.dli_sname) frames[i].function = demangle(info.dli_sname);
        byModule[info.dli_fname].push_back(i);
    }
    for (const auto& [module, indexes] : byModule) {
        std::string command = "addr2line -f -C -e '" + module + "'";
        for (std::size_t i : indexes) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " 0x%zx", static_cast<std::size_t>(offsets[i]));
            command += buf;
        }
        command += " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) continue;
        char line[4096];
        // With -f each address yields two lines, function then place, in command-line order, so
        // both loops must walk indexes alike.
        for (std::size_t i : indexes) {
            if (!std::fgets(line, sizeof line, pipe)) break;
            std::string func = trimmed(line);
            if (!std::fgets(line, sizeof line, pipe)) break;
            std::string where = trimmed(line);
            Frame& f = frames[i];
            if (func != "??") f.function = func;
            auto colon = where.rfind(':');
            if (colon != std::string::npos && where.compare(0, 2, "??") != 0) {
                f.sourcePath = where.substr(0, colon);
                f.line = std::atoi(where.c_str() + colon + 1);
            }
        }
        ::pclose(pipe);
    }
    return frames;
}

} // namespace kyv::platform

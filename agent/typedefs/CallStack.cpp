#include "agent/typedefs/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace kyv::agent {

namespace {
// "kyv::agent::file::Zip::extract(int)" -> "Zip::extract": the last
// element of the name's path (a function and its class or namespace),
// without parameters.
std::string shortFunctionName(const std::string& name)
{
    std::vector<std::string> parts(1);
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (depth == 0 && c == '(' && i > 0) break;
        if (c == '<') ++depth;
        if (c == '>') --depth;
        if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            parts.emplace_back();
            ++i;
            continue;
        }
        parts.back() += c;
    }
    if (parts.size() == 1) return parts[0];
    return parts[parts.size() - 2] + "::" + parts.back();
}

std::string demangle(const char* name)
{
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

std::string trimmed(const char* line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto space = text.find(" (discriminator");
    if (space != std::string::npos) text.resize(space);
    return text;
}

std::string shortSource(const std::string& path)
{
    if (path.empty()) return {};
    std::filesystem::path p(path);
    std::string folder = p.parent_path().filename().string();
    return folder.empty() ? p.filename().string() : folder + "\\" + p.filename().string();
}
} // namespace

CallStack CallStack::capture(std::size_t skip)
{
    CallStack stack;
    void* frames[64];
    int n = ::backtrace(frames, 64);
    for (int i = static_cast<int>(skip) + 1; i < n; ++i) stack.addresses_.push_back(frames[i]);
    return stack;
}

// Names, files and lines come from one addr2line run per module, which
// reads the debug information of binaries built with it.
const std::vector<StackFrame>& CallStack::frames() const
{
    std::call_once(*resolvedOnce_, [this] {
        frames_->resize(addresses_.size());
        std::map<std::string, std::vector<std::size_t>> byModule;
        std::vector<std::uintptr_t> offsets(addresses_.size());
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            Dl_info info{};
            if (::dladdr(addresses_[i], &info) == 0 || !info.dli_fname) continue;
            // A return address points past the call; step back into it.
            offsets[i] = reinterpret_cast<std::uintptr_t>(addresses_[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
            if (info.dli_sname) (*frames_)[i].func = shortFunctionName(demangle(info.dli_sname));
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
            for (std::size_t i : indexes) {
                if (!std::fgets(line, sizeof line, pipe)) break;
                std::string func = trimmed(line);
                if (!std::fgets(line, sizeof line, pipe)) break;
                std::string where = trimmed(line);
                StackFrame& f = (*frames_)[i];
                if (func != "??") f.func = shortFunctionName(func);
                auto colon = where.rfind(':');
                if (colon != std::string::npos && where.compare(0, 2, "??") != 0) {
                    f.source = shortSource(where.substr(0, colon));
                    f.line = std::atoi(where.c_str() + colon + 1);
                }
            }
            ::pclose(pipe);
        }
    });
    return *frames_;
}

std::string CallStack::text() const
{
    std::ostringstream out;
    for (const auto& f : frames()) {
        out << f.func << "()\n\t" << f.source << ":" << f.line << "\n";
    }
    return out.str();
}

} // namespace kyv::agent

/*
 * Records a call stack as bare addresses and turns them into short function and file names on the
 * first read. Copies of a stack share the once flag and the frame list, so one lookup serves them
 * all, whichever copy is read first.
 */
#include "agent/typedefs/CallStack.h"

#include <filesystem>
#include <sstream>

#include "platform/crash/CallStackReader.h"

namespace kyv::agent {

namespace {
// "kyv::agent::file::Zip::extract(int)" -> "Zip::extract": the last
// element of the name's path (a function and its class or namespace),
// without parameters.
std::string shortFunctionName(const std::string& name)
{
    // Splits at "::" outside angle brackets: "a::B<c::d>::e(int)" gives "a", "B<c::d>" and "e",
    // and so the result "B<c::d>::e".
    std::vector<std::string> parts(1);
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A parenthesis inside template arguments does not end the name, nor does one at the very
        // start.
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

std::string shortSource(const std::string& path)
{
    if (path.empty()) return {};
    std::filesystem::path p(path);
    std::string folder = p.parent_path().filename().string();
    // "C:\src\file\Zip.cpp" becomes "file\Zip.cpp"; a bare "Zip.cpp" stays as it is.
    return folder.empty() ? p.filename().string() : folder + "\\" + p.filename().string();
}
} // namespace

CallStack CallStack::capture(std::size_t skip)
{
    CallStack stack;
    // The added one leaves out this function's own frame.
    stack.addresses_ = platform::CallStackReader::capture(skip + 1);
    return stack;
}

const std::vector<StackFrame>& CallStack::frames() const
{
    // Threads that read at the same time wait here until the one lookup has filled the list.
    std::call_once(*resolvedOnce_, [this] {
        const auto resolved = platform::CallStackReader::resolve(addresses_);
        frames_->resize(resolved.size());
        for (std::size_t i = 0; i < resolved.size(); ++i) {
            StackFrame& f = (*frames_)[i];
            if (!resolved[i].function.empty()) f.func = shortFunctionName(resolved[i].function);
            f.source = shortSource(resolved[i].sourcePath);
            f.line = resolved[i].line;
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

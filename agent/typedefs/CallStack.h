#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kyv::agent {

// One frame of a recorded call stack.
struct StackFrame {
    std::string func;   // function name without its namespaces' path
    std::string source; // last folder of the source path, a backslash, the file name
    int line = 0;
};

// A call stack recorded cheaply as return addresses; names, files and lines
// are looked up only when somebody reads them (a log line, a panic entry).
class CallStack {
public:
    // The calling thread's stack, leaving out `skip` innermost frames
    // besides capture() itself.
    static CallStack capture(std::size_t skip = 0);

    // Innermost call first.
    const std::vector<StackFrame>& frames() const;
    // One function per line with its source file and line.
    std::string text() const;
    bool empty() const noexcept { return addresses_.empty(); }

private:
    std::vector<const void*> addresses_;
    mutable std::shared_ptr<std::once_flag> resolvedOnce_ = std::make_shared<std::once_flag>();
    mutable std::shared_ptr<std::vector<StackFrame>> frames_ = std::make_shared<std::vector<StackFrame>>();
};

} // namespace kyv::agent

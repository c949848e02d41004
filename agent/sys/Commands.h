#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::sys {

// The error of a failed command run; find it along a chain with
// err.find<VtCommandError>() to read the exit code.
struct VtCommandError {
    Error Err;               // "runCommand: error: ..."
    std::int64_t ExitCode = -1; // -1 when the program did not run or its code is unknown

    std::string text() const;
};

struct CommandOutput {
    std::string stdOut;
    std::string stdErr;
    Error err; // always carries a VtCommandError when set
};

// Runs outside programs: the list is the program (a name found on the search
// path or a full Windows path) and its arguments, each passed as one
// argument. Both outputs are captured whole and returned also on failure.
class Commands {
public:
    static CommandOutput RunCommandTimeout(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
    static CommandOutput RunCommandContextTimeout(const ContextPtr& ctx, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds timeout);
    static CommandOutput RunCommandContext(const ContextPtr& ctx, const std::vector<std::string>& args);

private:
    static CommandOutput runCommand(const ContextPtr& ctx, const std::vector<std::string>& args);
};

} // namespace kyv::agent::sys

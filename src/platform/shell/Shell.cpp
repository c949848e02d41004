/*
 * Records shell requests in the command journal instead of starting anything; the id is passed as
 * 0 because the journal table assigns its own.
 */
#include "platform/shell/Shell.h"

#include "platform/sim/StandinCommands.h"

#include <iostream>

namespace kyv::platform {

bool Shell::open(const std::string& target)
{
    if (target.empty())
        return false;
    StandinCommands::record({0, "shell", "open " + target, 0, {}, {}});
    return true;
}

bool Shell::execute(const std::string& program, const std::string& parameters)
{
    // Names are compared exactly, so "ssh.exe" or a full path is refused and leaves no journal
    // entry.
    if (program != "ssh" && program != "mstsc") {
        std::cerr << "stand-in: unrecognised command: " << program << parameters << std::endl;
        return false;
    }
    StandinCommands::record({0, program, parameters, 0, {}, {}});
    return true;
}

} // namespace kyv::platform

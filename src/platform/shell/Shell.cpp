#include "platform/shell/Shell.h"

#include "platform/sim/StandinCommands.h"

namespace kyv::platform {

bool Shell::open(const std::string& target)
{
    if (target.empty())
        return false;
    StandinCommands::record({0, "shell", "open " + target, 0, {}, {}});
    return true;
}

} // namespace kyv::platform

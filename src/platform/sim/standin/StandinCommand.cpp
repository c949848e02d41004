/*
 * Keeps the table from program name to handler that static StandinCommand objects fill and find()
 * searches.
 */
#include "StandinCommand.h"

#include <map>

namespace {

std::map<std::string, StandinCommand::Handler>& handlers()
{
    // Built on first use, so registrations in other source files can run in any order.
    static std::map<std::string, StandinCommand::Handler> all;
    return all;
}

} // namespace

StandinCommand::StandinCommand(const std::string& program, Handler handler)
{
    handlers()[program] = std::move(handler);
}

const StandinCommand::Handler* StandinCommand::find(const std::string& program)
{
    auto found = handlers().find(program);
    return found == handlers().end() ? nullptr : &found->second;
}

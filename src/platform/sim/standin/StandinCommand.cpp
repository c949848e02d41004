#include "StandinCommand.h"

#include <map>

namespace {

std::map<std::string, StandinCommand::Handler>& handlers()
{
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

StandinResult StandinCommand::unrecognised()
{
    return StandinResult{1, "", "stand-in: unrecognised command\n"};
}

std::string StandinCommand::rest(const std::string& commandLine, size_t count)
{
    size_t at = 0;
    auto blank = [&](size_t i) { return commandLine[i] == ' ' || commandLine[i] == '\t'; };
    for (size_t word = 0; word < count; ++word) {
        while (at < commandLine.size() && blank(at))
            ++at;
        bool quoted = false;
        while (at < commandLine.size() && (quoted || !blank(at))) {
            if (commandLine[at] == '"')
                quoted = !quoted;
            ++at;
        }
    }
    while (at < commandLine.size() && blank(at))
        ++at;
    return commandLine.substr(at);
}

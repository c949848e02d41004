#include "KyvsimVerb.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"

#include <iostream>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim cmd script PATTERN [--stdout TEXT] [--stderr TEXT] [--exit N] [--hang]\n"
                 "       kyvsim cmd journal [PROGRAM] | kyvsim cmd clear [--journal]\n";
    return 2;
}

// args[0] is the word "script" itself, so the pattern is args[1] and the options start at 2.
// Nothing is added until every option has been read.
int script(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return usage();
    StandinCommands::Script script;
    script.pattern = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        // An option that needs a value but comes last fails its test and falls through to the
        // usage text.
        bool hasValue = i + 1 < args.size();
        if (args[i] == "--hang")
            script.hang = true;
        else if (args[i] == "--stdout" && hasValue)
            script.stdoutText = args[++i];
        else if (args[i] == "--stderr" && hasValue)
            script.stderrText = args[++i];
        else if (args[i] == "--exit" && hasValue)
            script.exitCode = static_cast<uint32_t>(std::stoll(args[++i]));
        else
            return usage();
    }
    std::cout << StandinCommands::addScript(script) << "\n";
    return 0;
}

KyvsimVerb cmdVerb("cmd", "script PATTERN [--stdout T] [--stderr T] [--exit N] [--hang] | journal [PROGRAM] | clear [--journal]",
                   [](const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    if (args[0] == "script")
        return script(args);
    if (args[0] == "journal" && args.size() <= 2) {
        // Without a PROGRAM the journal is asked with an empty text.
        for (const auto& run : StandinCommands::journal(args.size() == 2 ? args[1] : std::string()))
            std::cout << run.exitCode << "\t" << run.commandLine << "\n";
        return 0;
    }
    if (args[0] == "clear" && args.size() <= 2) {
        if (args.size() == 2 && args[1] != "--journal")
            return usage();
        // A second word can only be --journal by now; the plain form clears the scripts and leaves
        // the journal alone.
        if (args.size() == 2)
            StandinCommands::clearJournal();
        else
            StandinCommands::clearScripts();
        return 0;
    }
    return usage();
});

// Extra words are ignored.
KyvsimVerb psVerb("ps", "", [](const std::vector<std::string>&) {
    for (const auto& entry : ProcessLauncher::list())
        std::cout << entry.pid << "\t" << entry.image << "\n";
    return 0;
});

} // namespace

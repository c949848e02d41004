#include "KyvsimVerb.h"
#include "platform/host/SimRoot.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace {

void printUsage(std::ostream& out)
{
    out << "usage: kyvsim VERB [ARGS...]   (the root is $KYV_SIM_ROOT)\n";
    for (const auto& [name, entry] : KyvsimVerb::all())
        out << "  kyvsim " << name << " " << entry.usage << "\n";
}

// Every verb but init works on a host that exists: a mistyped root would
// otherwise be laid out empty on the spot and answer as a machine with nothing.
bool hostExists()
{
    std::error_code ignored;
    return std::filesystem::exists(kyv::platform::SimRoot::hostDir() / "state.sqlite", ignored);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto& verbs = KyvsimVerb::all();
    if (args.empty()) {
        printUsage(std::cerr);
        return 2;
    }
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        printUsage(std::cout);
        return 0;
    }
    if (!verbs.count(args[0])) {
        std::cerr << "kyvsim: unknown verb '" << args[0] << "' (kyvsim --help lists the verbs)\n";
        return 2;
    }
    if (args[0] != "init" && !hostExists()) {
        std::cerr << "kyvsim " << args[0] << ": no simulated host at " << kyv::platform::SimRoot::path().string()
                  << "; run kyvsim init\n";
        return 1;
    }
    try {
        auto& entry = verbs.at(args[0]);
        return entry.handler(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        std::cerr << "kyvsim " << args[0] << ": " << e.what() << "\n";
        return 1;
    }
}

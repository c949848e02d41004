#include "KyvsimVerb.h"

#include <iostream>
#include <stdexcept>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto& verbs = KyvsimVerb::all();
    if (args.empty() || args[0] == "help" || args[0] == "--help" || !verbs.count(args[0])) {
        std::cerr << "usage: kyvsim VERB [ARGS...]   (the root is $KYV_SIM_ROOT)\n";
        for (const auto& [name, entry] : verbs)
            std::cerr << "  kyvsim " << name << " " << entry.usage << "\n";
        return args.empty() || args[0] == "help" || args[0] == "--help" ? 0 : 2;
    }
    try {
        auto& entry = verbs.at(args[0]);
        return entry.handler(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        std::cerr << "kyvsim " << args[0] << ": " << e.what() << "\n";
        return 1;
    }
}

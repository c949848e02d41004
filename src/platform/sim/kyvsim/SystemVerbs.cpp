/*
 * Stores each NAME=VALUE argument as a machine fact, stopping with status 2 at the first one
 * refused, then prints the facts with their present values; without arguments it only prints.
 */
#include "KyvsimVerb.h"

#include "platform/sim/MachineFacts.h"

#include <iostream>

namespace {
using namespace kyv::platform;

KyvsimVerb osVerb("os", "[NAME=VALUE ...]", [](const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // Splits at the first '=', so "A=B=C" sets A to "B=C".
        size_t equals = arg.find('=');
        if (equals == std::string::npos || !MachineFacts::set(arg.substr(0, equals), arg.substr(equals + 1))) {
            std::cerr << "kyvsim os: unknown fact in \"" << arg << "\"; facts:";
            for (const auto& name : MachineFacts::names())
                std::cerr << " " << name;
            std::cerr << "\n";
            return 2;
        }
    }
    for (const auto& name : MachineFacts::names())
        std::cout << name << "=" << MachineFacts::get(name) << "\n";
    return 0;
});

} // namespace

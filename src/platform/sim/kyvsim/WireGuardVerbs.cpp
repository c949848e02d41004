/*
 * Sets and clears the faults of WireGuardFaults from the command line, and prints the config sizes
 * and adapter lines it returns. An action is taken only with its exact argument count; anything
 * else gets the usage text and status 2.
 */
#include "KyvsimVerb.h"

#include "platform/sim/wireguard/WireGuardFaults.h"

#include <iostream>

namespace {
using namespace kyv::platform;

constexpr const char* kUsage = "fault NAME [VALUE] | backed 0|1 | sizes | list | clear";

int usage()
{
    std::cerr << "usage: kyvsim wireguard " << kUsage << "\n";
    return 2;
}

KyvsimVerb wireguardVerb("wireguard", kUsage, [](const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    const std::string& action = args[0];
    try {
        if (action == "fault" && (args.size() == 2 || args.size() == 3)) {
            // Without VALUE the fault is set to 1. Base 0 lets VALUE be decimal or 0x hex, and a
            // word that is no number throws into the catch below.
            WireGuardFaults::set(args[1], args.size() == 3 ? static_cast<uint32_t>(std::stoul(args[2], nullptr, 0)) : 1);
        } else if (action == "backed" && args.size() == 2 && (args[1] == "0" || args[1] == "1")) {
            WireGuardFaults::backed(args[1] == "1");
        } else if (action == "sizes" && args.size() == 1) {
            for (uint32_t size : WireGuardFaults::configSizes())
                std::cout << size << "\n";
        } else if (action == "list" && args.size() == 1) {
            for (const auto& line : WireGuardFaults::adapters())
                std::cout << line << "\n";
        } else if (action == "clear" && args.size() == 1) {
            WireGuardFaults::clear();
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "kyvsim wireguard: " << e.what() << "\n";
        return 2;
    }
    return 0;
});

} // namespace

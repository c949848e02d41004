// kyvsim gateway: the simulated machine's gateway and network namespace.
#include "KyvsimVerb.h"

#include "platform/sim/gateway/Gateway.h"

#include <iostream>

namespace {
using kyv::platform::Gateway;

constexpr const char* kUsage = "start | stop | show";

KyvsimVerb gatewayVerb("gateway", kUsage, [](const std::vector<std::string>& args) {
    const std::string action = args.size() == 1 ? args[0] : "";
    if (action == "start" || action == "stop") {
        const std::string problem = action == "start" ? Gateway::start() : Gateway::stop();
        if (problem.empty() && action == "start") {
            const Gateway::Names names = Gateway::names();
            std::cout << "gateway " << Gateway::kEndpoint << " (tunnel " << Gateway::kTunnelAddress << "), machine namespace "
                      << names.machineNamespace << ", gateway namespace " << names.gatewayNamespace << "\n";
        }
        if (problem.empty())
            return 0;
        std::cerr << "kyvsim gateway " << action << ": " << problem << "\n";
        return 1;
    }
    if (action == "show") {
        std::string output;
        const bool shown = Gateway::show(output);
        (shown ? std::cout : std::cerr) << (shown ? "" : "kyvsim gateway show: ") << output;
        if (!shown)
            std::cerr << "\n";
        return shown ? 0 : 1;
    }
    std::cerr << "usage: kyvsim gateway " << kUsage << "\n";
    return 2;
});

} // namespace

// kyvsim gateway: the simulated machine's gateway and network namespace.
#include "KyvsimVerb.h"

#include "platform/sim/gateway/Gateway.h"
#include "platform/sim/gateway/GatewayOpenVpn.h"

#include <iostream>

namespace {
using kyv::platform::Gateway;
using kyv::platform::GatewayOpenVpn;

constexpr const char* kUsage = "start | stop | show | openvpn start|refuse|stop | wireguard stop";

// Maps a problem text to an exit status: an empty text counts as success and gives 0 with nothing
// printed, while any other text goes to standard error under the action's name and gives 1.
int failed(const std::string& action, const std::string& problem)
{
    if (problem.empty())
        return 0;
    std::cerr << "kyvsim gateway " << action << ": " << problem << "\n";
    return 1;
}

// The two-word openvpn and wireguard forms are tried before the one-word actions. A form that
// matches ends with 0 or 1, and arguments that match none reach the usage text and give 2.
KyvsimVerb gatewayVerb("gateway", kUsage, [](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "openvpn" && (args[1] == "start" || args[1] == "stop")) {
        const bool start = args[1] == "start";
        const std::string problem = start ? GatewayOpenVpn::start() : GatewayOpenVpn::stop();
        if (problem.empty() && start)
            std::cout << "openvpn 198.18.99.2:" << GatewayOpenVpn::kPort << " (tunnel " << GatewayOpenVpn::kServerTunnelAddress
                      << ")\n";
        return failed("openvpn " + args[1], problem);
    }
    if (args.size() == 2 && args[0] == "openvpn" && args[1] == "refuse")
        return failed("openvpn refuse", GatewayOpenVpn::refuse());
    if (args.size() == 2 && args[0] == "wireguard" && args[1] == "stop")
        return failed("wireguard stop", Gateway::stopWireguard());
    // Any count other than one leaves the action empty, so "start now" matches neither start nor
    // show and ends at the usage text.
    const std::string action = args.size() == 1 ? args[0] : "";
    if (action == "start" || action == "stop") {
        const std::string problem = action == "start" ? Gateway::start() : Gateway::stop();
        if (problem.empty() && action == "start") {
            // The names are asked for only once start has reported no problem, and stop prints
            // nothing on success.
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
        // The same string carries the listing on success and the reason on failure, so the result
        // decides the stream, the prefix and the closing newline.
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

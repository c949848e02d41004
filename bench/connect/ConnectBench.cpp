// From the start command to Connected through the agent, beside the floor
// measured in the same run: a bare wireguard-go device configured with
// `wg setconf`, addressed and brought up, until its first handshake with the
// same gateway. Medians over several rounds.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 10;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A member of the root's gateway.json.
std::string gatewayValue(const std::string& name)
{
    const std::string file = std::string(std::getenv("KYV_SIM_ROOT")) + "/host/gateway.json";
    return shellOutput("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]], end=\"\")' " +
                       quoted(file) + " " + quoted(name));
}

// One connect through the product: the start command until Connected;
// then the stop until the tunnel adapter is gone. The time of the connect
// in ms, or none.
std::optional<double> productRound(std::string& why)
{
    const auto started = Clock::now();
    if (!FlowSetup::connect(why))
        return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!FlowSetup::disconnect(why))
        return std::nullopt;
    return ms;
}

// One bare wireguard-go device in the machine's namespace with the client's
// key, from its start to its first handshake with the gateway, in ms.
std::optional<double> floorRound(std::string& why)
{
    static const std::string script = R"SH(
set -e
mkdir -p /var/run/wireguard
mount -t tmpfs kyvfloor /var/run/wireguard
start=$(date +%s%N)
wireguard-go kyvfloor0 >/dev/null 2>&1
printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = 192.0.0.1/32\n' "$1" "$2" "$3" |
  wg setconf kyvfloor0 /dev/stdin
ip addr add 192.0.0.2/32 dev kyvfloor0
ip link set kyvfloor0 up
ip route add 192.0.0.1/32 dev kyvfloor0
ping -c 1 -W 5 192.0.0.1 >/dev/null 2>&1 &
end=$((SECONDS + 30))
until [ "$(wg show kyvfloor0 latest-handshakes | cut -f 2)" != 0 ]; do
  [ $SECONDS -lt $end ] || { ip link del kyvfloor0; exit 1; }
  sleep 0.002
done
now=$(date +%s%N)
ip link del kyvfloor0
wait
echo $(((now - start) / 1000))
)SH";
    int status = -1;
    const std::string out = shellOutput(
        "ip netns exec " + quoted(gatewayValue("machineNamespace")) + " unshare -m bash -c " + quoted(script) + " _ " +
            quoted(gatewayValue("clientPrivateKey")) + " " + quoted(gatewayValue("gatewayPublicKey")) + " " +
            quoted(gatewayValue("endpoint")) + " 2>/dev/null",
        &status);
    if (status != 0 || out.empty()) {
        why = "the bare device had no handshake within 30 s";
        return std::nullopt;
    }
    return std::atof(out.c_str()) / 1000.0;
}

void printRow(const char* label, const std::vector<double>& times, const std::string& skipped)
{
    if (!skipped.empty()) {
        std::printf("%-20s skipped: %s\n", label, skipped.c_str());
        return;
    }
    std::printf("%-20s %10.1f %10.1f %10.1f %8zu\n", label, median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), times.size());
}

} // namespace

int main()
{
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("connect: skipped: the gateway needs root and /dev/net/tun\n");
        return 0;
    }
    SimRootGuard root;
    // ./run's first four steps: the back end, the gateway, the services, the
    // enrolment and the agent's bridge, left running, the core paused.
    const FlowSetup setup(4);
    if (!setup.ok()) {
        std::printf("connect: the set-up failed:\n%s", setup.output().c_str());
        return 1;
    }

    std::vector<double> product;
    std::string productSkipped;
    for (int round = 0; round < kRounds && productSkipped.empty(); ++round)
        if (auto ms = productRound(productSkipped))
            product.push_back(*ms);

    std::vector<double> floor;
    std::string floorSkipped;
    for (int round = 0; round < kRounds && floorSkipped.empty(); ++round)
        if (auto ms = floorRound(floorSkipped))
            floor.push_back(*ms);

    std::printf("connect: start command to Connected through the agent, %d rounds\n", kRounds);
    std::printf("%-20s %10s %10s %10s %8s\n", "", "median ms", "min ms", "max ms", "rounds");
    printRow("kyvcore + kyv_agent", product, productSkipped);
    printRow("wireguard-go floor", floor, floorSkipped);
    if (productSkipped.empty() && floorSkipped.empty() && median(floor) > 0)
        std::printf("product / floor: %.1f\n", median(product) / median(floor));
    return productSkipped.empty() && floorSkipped.empty() ? 0 : 1;
}

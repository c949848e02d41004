// From the start command to Connected through the agent, beside the floor
// measured in the same run: a bare wireguard-go device configured with
// `wg setconf`, addressed and brought up, until its first handshake with the
// same gateway. Product and floor rounds alternate, so that a change of load
// during the run weighs on both alike. A product round counts only when it
// ends on its own connect's Connected: the state notification that ends it
// follows a Disconnected or Connecting sent after its start command.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <json-c/json.h>
#include <sys/wait.h>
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
// The targets: the median connect, and once the first round has cached the
// documents, the median of the later ones.
constexpr double kTargetMs = 2000;
constexpr double kCachedTargetMs = 1000;
using Clock = std::chrono::steady_clock;

// Connection states of the front ends' state notification (code 0).
constexpr int64_t kStateDisconnected = 0;
constexpr int64_t kStateConnecting = 1;
constexpr int64_t kStateConnected = 2;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A member of the root's gateway.json.
std::string gatewayValue(const std::string& name)
{
    const std::string file = std::string(std::getenv("KYV_SIM_ROOT")) + "/host/gateway.json";
    return shellOutput("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]], end=\"\")' " +
                       shellQuoted(file) + " " + shellQuoted(name));
}

int64_t member(json_object* message, const char* name)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(message, name, &value) || !json_object_is_type(value, json_type_int))
        return -1;
    return json_object_get_int64(value);
}

// The state of a state notification line as kyvsim prints it, or -1.
int64_t stateOf(const std::string& line)
{
    json_object* message = json_tokener_parse(line.c_str());
    const int64_t state = message && json_object_is_type(message, json_type_object) && member(message, "code") == 0
        ? member(message, "state")
        : -1;
    json_object_put(message);
    return state;
}

// One connect through the product: the start command as a front end sends
// it, until the state notification Connected of this connect, in ms; then
// the stop until the tunnel adapter is gone. Each notification is read as it
// comes and timed when read: a Connected before a Disconnected or Connecting
// of this round (one left from before the start) fails the round.
std::optional<double> productRound(std::string& why)
{
    const std::string command = "'" + SimRootGuard::binary("kyvsim").string() +
        "' core send 1 --until 0 --state 2 --wait 120 2>/dev/null";
    const auto started = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        why = "kyvsim did not start";
        return std::nullopt;
    }
    bool ownConnect = false;
    std::optional<double> connectedMs;
    std::string line;
    char buffer[4096];
    while (!connectedMs && std::fgets(buffer, sizeof buffer, pipe)) {
        line += buffer;
        if (line.back() != '\n')
            continue;
        const int64_t state = stateOf(line);
        line.clear();
        if (state == kStateDisconnected || state == kStateConnecting)
            ownConnect = true;
        else if (state == kStateConnected) {
            if (!ownConnect) {
                why = "a Connected came before this round's Connecting";
                ::pclose(pipe);
                return std::nullopt;
            }
            connectedMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
    }
    const int code = ::pclose(pipe);
    if (!connectedMs || !WIFEXITED(code) || WEXITSTATUS(code) != 0) {
        why = "the core did not send Connected within 120 s";
        return std::nullopt;
    }
    // The phase follows the state at the phase machine's next pass; the
    // stop is sent in the connected phase, as a user would.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (runKyvsim({"core", "status", "--wait", "5"}).rfind("status: phase 2 ", 0) != 0) {
        if (Clock::now() >= end) {
            why = "the core sent Connected but did not enter the connected phase within 30 s";
            return std::nullopt;
        }
        ::usleep(20000);
    }
    if (!FlowSetup::disconnect(why))
        return std::nullopt;
    // The next round starts from a settled pause: the paused phase's first
    // step (the tunnel's stop and what follows it) has run, so a round does
    // not include the end of the previous one's stop.
    const auto settled = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string status = runKyvsim({"core", "status", "--wait", "5"});
        if (status.rfind("status: phase 3 ", 0) == 0 && status.find(" step 0 ") == std::string::npos)
            break;
        if (Clock::now() >= settled) {
            why = "the core did not settle in the paused phase within 60 s of the stop";
            return std::nullopt;
        }
        ::usleep(20000);
    }
    return connectedMs;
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
        "ip netns exec " + shellQuoted(gatewayValue("machineNamespace")) + " unshare -m bash -c " + shellQuoted(script) + " _ " +
            shellQuoted(gatewayValue("clientPrivateKey")) + " " + shellQuoted(gatewayValue("gatewayPublicKey")) + " " +
            shellQuoted(gatewayValue("endpoint")) + " 2>/dev/null",
        &status);
    if (status != 0 || out.empty()) {
        why = "the bare device had no handshake within 30 s";
        return std::nullopt;
    }
    return std::atof(out.c_str()) / 1000.0;
}

void printRow(const char* label, const std::vector<double>& times, const std::string& skipped)
{
    if (!skipped.empty())
        std::printf("%-24s stopped after %zu rounds: %s\n", label, times.size(), skipped.c_str());
    if (times.empty())
        return;
    std::printf("%-24s %10.1f %10.1f %10.1f %8zu\n", label, median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), times.size());
}

void printTarget(const char* what, double ms, double target)
{
    std::printf("target: %s under %.0f ms: %s (%.1f ms)\n", what, target, ms < target ? "met" : "missed", ms);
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

    std::vector<double> product, floor;
    std::string productSkipped, floorSkipped;
    for (int round = 0; round < kRounds && productSkipped.empty(); ++round) {
        if (auto ms = productRound(productSkipped))
            product.push_back(*ms);
        if (floorSkipped.empty())
            if (auto ms = floorRound(floorSkipped))
                floor.push_back(*ms);
    }

    std::printf("connect: start command to Connected through the agent, %d rounds alternating with the floor\n",
                kRounds);
    std::printf("%-24s %10s %10s %10s %8s\n", "", "median ms", "min ms", "max ms", "rounds");
    printRow("kyvcore + kyv_agent", product, productSkipped);
    if (product.size() > 1) {
        std::printf("%-24s %10.1f\n", "  first round", product.front());
        printRow("  later rounds", std::vector<double>(product.begin() + 1, product.end()), {});
    }
    printRow("wireguard-go floor", floor, floorSkipped);
    std::printf("rounds, ms:");
    for (double ms : product)
        std::printf(" %.0f", ms);
    std::printf("\n");
    if (!product.empty() && !floor.empty() && median(floor) > 0)
        std::printf("product / floor: %.1f\n", median(product) / median(floor));
    if (!product.empty()) {
        printTarget("median connect", median(product), kTargetMs);
        if (product.size() > 1)
            printTarget("median connect with the documents cached (later rounds)",
                        median(std::vector<double>(product.begin() + 1, product.end())), kCachedTargetMs);
    }
    return productSkipped.empty() && floorSkipped.empty() ? 0 : 1;
}

// How long the core takes from the stop signal to its exit, as medians over
// several rounds: idle on a fresh root beside openvpn with its management
// interface; and connected through the agent (after ./run's first four
// steps, where root and /dev/net/tun allow the gateway), beside a bare
// wireguard-go device with a handshake with the same gateway. Each connected
// round checks that the stop left nothing of the tunnel behind (adapter,
// device entry, routes and filters on its interface) and that the next
// start is Connected again by itself.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

constexpr int kRounds = 10;
constexpr int kConnectedRounds = 7;
// Long enough for the start-up to be over and the process to idle.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr double kTargetMs = 100;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool waitForCoreSocket()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const std::string port = VTSettings::getSetting("winCoreListPort");
        if (!port.empty())
            return waitForListener(kyv::platform::LoopbackSocket::localHost(), std::stoi(port), std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool coreConnected()
{
    // Quiet: the core is often not listening yet.
    const std::string status =
        shellOutput(shellQuoted(SimRootGuard::binary("kyvsim").string()) + " core status --wait 5 2>/dev/null");
    return status.rfind("status: phase 2 ", 0) == 0 && status.find(" state 2 ") != std::string::npos;
}

// Where the tunnel's adapter sits: its interface index and LUID as the
// WireGuard library lists them, empty without one.
struct TunnelPlace {
    std::string index;
    std::string luid;
};

std::string listed(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return {};
    const size_t start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

TunnelPlace tunnelPlace()
{
    const std::string list = runKyvsim({"wireguard", "list"});
    return {listed(list, "index"), listed(list, "luid")};
}

size_t linesWith(const std::string& text, const std::string& part)
{
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (text.substr(start, end - start).find(part) != std::string::npos)
            ++count;
        start = end + 1;
    }
    return count;
}

// What a stop left of the tunnel that was at place: the adapter, its device
// entry, the WireGuard library's adapter, routes and filters on its
// interface; empty when nothing.
std::string leftOfTunnel(const TunnelPlace& place)
{
    std::string left;
    const auto add = [&](size_t count, const char* what) {
        if (count > 0)
            left += (left.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    add(linesWith(runKyvsim({"adapter", "list"}), "\"KYVTramvex\""), "adapter");
    add(linesWith(runKyvsim({"device", "list"}), "SWD\\Wireguard\\"), "device entry");
    add(linesWith(runKyvsim({"wireguard", "list"}), "KYVTramvex"), "WireGuard adapter");
    if (!place.index.empty())
        add(linesWith(runKyvsim({"route", "list"}), " if=" + place.index + " "), "route");
    if (!place.luid.empty())
        add(linesWith(runKyvsim({"wfp", "list"}), "IP_LOCAL_INTERFACE=" + place.luid), "filter");
    return left;
}

// SIGTERM to a process that is not this one's child, and the time until it
// has gone, read from its pidfd; none when it could not be watched or did
// not end within 90 s.
std::optional<double> stopOther(pid_t pid)
{
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (watch < 0)
        return std::nullopt;
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    pollfd ended{watch, POLLIN, 0};
    const int ready = ::poll(&ended, 1, 90 * 1000);
    const auto end = Clock::now();
    ::close(watch);
    if (ready != 1)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The core service started again as LocalSystem (the watchdog may have done
// it already) on a new process.
bool startCoreAgain(pid_t previous)
{
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    const bool started = waitUntil(
        [&] {
            const pid_t now = FlowSetup::servicePid("KYV Connect");
            if (now != 0 && now != previous)
                return true;
            runKyvsim({"svc", "start", "KYV Connect"});
            return false;
        },
        std::chrono::seconds(60));
    unsetenv("KYV_SIM_ACCOUNT");
    return started;
}

struct ConnectedRounds {
    std::vector<double> times;
    std::vector<std::string> left; // what each round's stop left of the tunnel
    int backByItself = 0; // restarts Connected again without a start command
    int restarts = 0;
    std::string skipped;
};

// The connected core stopped and started again, round after round; the
// first connect is the start command's, every later one the new core's own.
ConnectedRounds measureConnectedCore()
{
    ConnectedRounds rounds;
    std::string why;
    if (!FlowSetup::connect(why)) {
        rounds.skipped = why;
        return rounds;
    }
    for (int round = 0; round < kConnectedRounds && rounds.skipped.empty(); ++round) {
        std::this_thread::sleep_for(kSettle);
        const pid_t core = FlowSetup::servicePid("KYV Connect");
        const TunnelPlace place = tunnelPlace();
        const std::optional<double> ms = core ? stopOther(core) : std::nullopt;
        if (!ms) {
            rounds.skipped = "the core did not stop within 90 s";
            break;
        }
        rounds.times.push_back(*ms);
        if (std::string left = leftOfTunnel(place); !left.empty())
            rounds.left.push_back("round " + std::to_string(round + 1) + ": " + left);
        if (round + 1 == kConnectedRounds)
            break;
        if (!startCoreAgain(core)) {
            rounds.skipped = "the core service did not start again";
            break;
        }
        ++rounds.restarts;
        if (waitUntil(coreConnected, std::chrono::seconds(120)))
            ++rounds.backByItself;
        else if (!FlowSetup::connect(why))
            rounds.skipped = "the new core did not connect: " + why;
    }
    return rounds;
}

// A bare wireguard-go device in the machine's namespace with the client's
// key and the gateway as its peer: up, a handshake, then SIGTERM; the time
// to its exit in ms (from the shell that started it, so no poll between).
std::optional<double> wireguardRound(std::string& why)
{
    static const std::string script = R"SH(
set -e
mkdir -p /var/run/wireguard
mount -t tmpfs kyvstop /var/run/wireguard
wireguard-go -f kyvstop0 >/dev/null 2>&1 &
daemon=$!
until [ -S /var/run/wireguard/kyvstop0.sock ]; do sleep 0.01; done
printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = 192.0.0.1/32\n' "$1" "$2" "$3" |
  wg setconf kyvstop0 /dev/stdin
ip addr add 192.0.0.2/32 dev kyvstop0
ip link set kyvstop0 up
ip route add 192.0.0.1/32 dev kyvstop0
ping -c 1 -W 5 192.0.0.1 >/dev/null 2>&1 || true
end=$((SECONDS + 30))
until [ "$(wg show kyvstop0 latest-handshakes | cut -f 2)" != 0 ]; do
  [ $SECONDS -lt $end ] || { kill -9 $daemon; exit 1; }
  sleep 0.01
done
sleep 2
start=$EPOCHREALTIME
kill -TERM $daemon
wait $daemon || true
now=$EPOCHREALTIME
echo "$start $now"
)SH";
    const std::string file = std::string(std::getenv("KYV_SIM_ROOT")) + "/host/gateway.json";
    const auto value = [&](const char* name) {
        return shellOutput("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]], end=\"\")' " +
                           shellQuoted(file) + " " + shellQuoted(name));
    };
    int status = -1;
    const std::string out = shellOutput("ip netns exec " + shellQuoted(value("machineNamespace")) + " unshare -m bash -c " +
                                            shellQuoted(script) + " _ " + shellQuoted(value("clientPrivateKey")) + " " +
                                            shellQuoted(value("gatewayPublicKey")) + " " + shellQuoted(value("endpoint")) +
                                            " 2>/dev/null",
                                        &status);
    double start = 0, end = 0;
    if (status != 0 || std::sscanf(out.c_str(), "%lf %lf", &start, &end) != 2) {
        why = "the bare device had no handshake within 30 s";
        return std::nullopt;
    }
    return (end - start) * 1000.0;
}

void printRow(const char* label, const std::vector<double>& times, const std::string& skipped)
{
    if (!skipped.empty()) {
        std::printf("%-22s skipped: %s\n", label, skipped.c_str());
        return;
    }
    std::printf("%-22s %10.1f %10.1f %10.1f %8zu\n", label, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                times.size());
}

// The core connected through the agent beside the bare wireguard-go device,
// on a root that ./run's first four steps set up.
void measureConnected()
{
    std::printf("\nstop, connected: signal to exit\n");
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || findOnPath("wireguard-go").empty() ||
        findOnPath("wg").empty()) {
        std::printf("skipped: the gateway needs root, /dev/net/tun, wireguard-go and wg\n");
        return;
    }
    SimRootGuard root;
    const FlowSetup setup(4);
    if (!setup.ok()) {
        std::printf("skipped: the set-up failed:\n%s", setup.output().c_str());
        return;
    }
    if (!setup.noGateway().empty()) {
        std::printf("skipped: no gateway: %s\n", setup.noGateway().c_str());
        return;
    }
    const ConnectedRounds core = measureConnectedCore();
    // The bare device has the client's key: the product's tunnel goes first.
    std::string why;
    if (core.skipped.empty() && (!startCoreAgain(FlowSetup::servicePid("KYV Connect")) || !waitUntil(coreConnected, std::chrono::seconds(120)) || !FlowSetup::disconnect(why)))
        std::printf("the product's tunnel could not be taken down for the reference: %s\n", why.c_str());
    std::vector<double> wireguard;
    std::string wireguardSkipped;
    for (int round = 0; round < kConnectedRounds && wireguardSkipped.empty(); ++round)
        if (auto ms = wireguardRound(wireguardSkipped))
            wireguard.push_back(*ms);

    std::printf("%-22s %10s %10s %10s %8s\n", "", "median ms", "min ms", "max ms", "rounds");
    printRow("kyvcore connected", core.times, core.skipped);
    printRow("wireguard-go connected", wireguard, wireguardSkipped);
    if (core.skipped.empty()) {
        std::printf("left of the tunnel after the stop (adapter, device entry, routes, filters): %s\n",
                    core.left.empty() ? "nothing, every round" : "");
        for (const std::string& left : core.left)
            std::printf("  %s\n", left.c_str());
        std::printf("Connected again by itself: %d of %d starts\n", core.backByItself, core.restarts);
        if (wireguardSkipped.empty() && median(wireguard) > 0)
            std::printf("kyvcore / wireguard-go: %.1f\n", median(core.times) / median(wireguard));
        std::printf("kyvcore connected: %s (target under %.0f ms)\n", median(core.times) < kTargetMs ? "met" : "missed",
                    kTargetMs);
    }
}

// The console core on a fresh root beside openvpn, both idle.
void measureIdle()
{
    SimRootGuard root;
    installProduct();
    const fs::path product = WinPath::toHost("C:\\Program Files\\KYV Connect");

    std::vector<double> core;
    std::string coreSkipped;
    for (int round = 0; round < kRounds && coreSkipped.empty(); ++round) {
        BenchProcess process("kyvcore", {(product / "kyvcore.exe").string()}, product);
        if (!waitForCoreSocket()) {
            coreSkipped = "the command socket did not open";
            break;
        }
        std::this_thread::sleep_for(kSettle);
        const double ms = process.stop().count();
        if (ms < 0)
            coreSkipped = "did not stop within 90 s";
        else
            core.push_back(ms);
    }

    std::vector<double> openvpn;
    std::string openvpnSkipped;
    const std::string program = findOnPath("openvpn");
    if (program.empty())
        openvpnSkipped = "openvpn not installed";
    for (int round = 0; round < kRounds && openvpnSkipped.empty(); ++round) {
        const int port = freeLoopbackPort();
        BenchProcess process("openvpn", {program, "--dev", "null", "--ifconfig-noexec", "--management", "127.0.0.1", std::to_string(port), "--verb", "0"});
        if (!waitForListener("127.0.0.1", port, std::chrono::seconds(10))) {
            openvpnSkipped = "its management interface did not open";
            break;
        }
        std::this_thread::sleep_for(kSettle);
        const double ms = process.stop().count();
        if (ms < 0)
            openvpnSkipped = "did not stop within 90 s";
        else
            openvpn.push_back(ms);
    }

    std::printf("stop: signal to exit, %d rounds\n", kRounds);
    std::printf("%-10s %10s %10s %10s %8s\n", "", "median ms", "min ms", "max ms", "rounds");
    printRow("kyvcore", core, coreSkipped);
    printRow("openvpn", openvpn, openvpnSkipped);
    if (coreSkipped.empty() && openvpnSkipped.empty() && median(openvpn) > 0)
        std::printf("kyvcore / openvpn: %.1f\n", median(core) / median(openvpn));
    if (coreSkipped.empty())
        std::printf("kyvcore: %s (target under %.0f ms)\n", median(core) < kTargetMs ? "met" : "missed", kTargetMs);
}

} // namespace

int main()
{
    measureIdle();
    measureConnected();
    return 0;
}

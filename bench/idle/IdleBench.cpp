// What an idle core and agent cost the machine, beside two programs that
// idle with a tunnel's management side up: openvpn with its management
// interface and a wireguard-go client carrying the connection check's one
// echo a second to its peer, as the product's tunnel does. The core and the agent are measured
// twice: on a fresh root (the console core and the standalone agent), and
// as a user's idle device runs them, their services on a root enrolled with
// the local back end, connected over WireGuard where the machine can have
// the gateway, else paused on a LAN, with the watchdog and the updater and
// every process the programs keep running (crash handlers, the check ping,
// the tunnel's wireguard-go). Each process settles, then its wake-ups, CPU
// time, threads, resident memory and log bytes are measured over one window
// and printed with the sums, the ratios against the references and the
// targets.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "platform/host/WinPath.h"
#include "support/EnrolledDevice.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"
#include "version/ProductVersion.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

constexpr auto kSettle = std::chrono::seconds(5);
constexpr auto kWindow = std::chrono::seconds(10);

struct Measured {
    std::string label;
    pid_t pid = 0;
    fs::path logFolder;
    std::string logPrefix; // empty: its log is not measured
    ProcessSample first;
    ProcessSample last;
    uint64_t logBefore = 0;
    uint64_t logAfter = 0;
    std::string skipped;
};

// A wireguard-go client in a network namespace of its own, with its peer
// set as the product's tunnel has the gateway (one allowed address, an
// endpoint, a keepalive every 25 s) and carrying what the product's tunnel
// carries while idle: one echo a second to the peer's tunnel address, as
// the connection check sends it. The peer is a second wireguard-go in a
// namespace of its own behind a veth pair; all of it is removed again.
class WireGuardDevice {
public:
    WireGuardDevice()
    {
        const std::string wireguard = findOnPath("wireguard-go");
        const std::string ip = findOnPath("ip");
        const std::string wg = findOnPath("wg");
        const std::string ping = findOnPath("ping");
        if (wireguard.empty() || ip.empty() || wg.empty() || ping.empty()) {
            m_skipped = "wireguard-go, wg, ip or ping not installed";
            return;
        }
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
            m_skipped = "needs root and /dev/net/tun";
            return;
        }
        const std::string suffix = std::to_string(::getpid());
        for (const std::string& name : {"kyvbench" + suffix, "kyvbenchpeer" + suffix}) {
            if (runQuietly({ip, "netns", "add", name}) != 0) {
                m_skipped = "cannot make a network namespace";
                return;
            }
            m_namespaces.push_back(name);
        }
        const std::string& client = m_namespaces[0];
        const std::string& peer = m_namespaces[1];
        if (runQuietly({ip, "-n", client, "link", "add", "kyvbench0", "type", "veth", "peer", "name", "kyvbench1", "netns", peer}) != 0 ||
            runQuietly({ip, "-n", client, "addr", "add", "198.18.250.1/30", "dev", "kyvbench0"}) != 0 ||
            runQuietly({ip, "-n", peer, "addr", "add", "198.18.250.2/30", "dev", "kyvbench1"}) != 0 ||
            runQuietly({ip, "-n", client, "link", "set", "kyvbench0", "up"}) != 0 ||
            runQuietly({ip, "-n", peer, "link", "set", "kyvbench1", "up"}) != 0) {
            m_skipped = "cannot link the two namespaces";
            return;
        }
        m_process = std::make_unique<BenchProcess>(
            "wireguard-go", std::vector<std::string>{ip, "netns", "exec", client, wireguard, "-f", "wgbench0"});
        m_peer = std::make_unique<BenchProcess>(
            "wireguard-go (peer)", std::vector<std::string>{ip, "netns", "exec", peer, wireguard, "-f", "wgbenchpeer0"});
        const fs::path keys = fs::temp_directory_path() / ("kyvbench" + suffix);
        fs::create_directories(keys);
        const std::string folder = shellQuoted(keys.string());
        runQuietly({"/bin/sh", "-c", "umask 077 && cd " + folder + " && " + shellQuoted(wg) + " genkey > client && " + shellQuoted(wg) + " genkey > peer && " + shellQuoted(wg) + " pubkey < client > client.pub && " + shellQuoted(wg) + " pubkey < peer > peer.pub"});
        const auto text = [&](const char* name) {
            std::ifstream in(keys / name);
            std::string line;
            std::getline(in, line);
            return line;
        };
        const std::string clientPublic = text("client.pub"), peerPublic = text("peer.pub");
        // The devices are up once wg can configure them.
        bool configured = false;
        for (int attempt = 0; attempt < 100 && !configured && !clientPublic.empty() && !peerPublic.empty(); ++attempt) {
            configured = runQuietly({ip, "netns", "exec", client, wg, "set", "wgbench0", "private-key", (keys / "client").string(),
                                     "peer", peerPublic, "endpoint", "198.18.250.2:51820", "allowed-ips", "198.18.251.1/32",
                                     "persistent-keepalive", "25"}) == 0 &&
                runQuietly({ip, "netns", "exec", peer, wg, "set", "wgbenchpeer0", "private-key", (keys / "peer").string(),
                            "listen-port", "51820", "peer", clientPublic, "allowed-ips", "198.18.251.2/32"}) == 0;
            if (!configured)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fs::remove_all(keys);
        if (!configured ||
            runQuietly({ip, "-n", client, "addr", "add", "198.18.251.2/32", "peer", "198.18.251.1", "dev", "wgbench0"}) != 0 ||
            runQuietly({ip, "-n", peer, "addr", "add", "198.18.251.1/32", "peer", "198.18.251.2", "dev", "wgbenchpeer0"}) != 0 ||
            runQuietly({ip, "-n", client, "link", "set", "wgbench0", "up"}) != 0 ||
            runQuietly({ip, "-n", peer, "link", "set", "wgbenchpeer0", "up"}) != 0) {
            m_skipped = "the wireguard-go devices did not come up";
            return;
        }
        // The first echo waits for the handshake, as the product's first one did.
        if (runQuietly({ip, "netns", "exec", client, ping, "-c", "1", "-W", "10", "198.18.251.1"}) != 0) {
            m_skipped = "no echo through the bare tunnel";
            return;
        }
        m_ping = std::make_unique<BenchProcess>(
            "ping", std::vector<std::string>{ip, "netns", "exec", client, ping, "-q", "-i", "1", "198.18.251.1"});
    }
    ~WireGuardDevice()
    {
        m_ping.reset();
        m_process.reset();
        m_peer.reset();
        for (const std::string& name : m_namespaces)
            runQuietly({findOnPath("ip"), "netns", "del", name});
    }
    pid_t pid() const { return m_skipped.empty() && m_process ? m_process->pid() : 0; }
    const std::string& skipped() const { return m_skipped; }
    // What the client's peer has received and sent so far, in bytes; empty when unknown.
    std::string transfer() const
    {
        if (!m_skipped.empty())
            return {};
        return shellOutput(shellQuoted(findOnPath("ip")) + " netns exec " + shellQuoted(m_namespaces[0]) +
                           " wg show wgbench0 transfer 2>/dev/null | cut -f 2,3");
    }

private:
    std::vector<std::string> m_namespaces;
    std::unique_ptr<BenchProcess> m_process;
    std::unique_ptr<BenchProcess> m_peer;
    std::unique_ptr<BenchProcess> m_ping;
    std::string m_skipped;
};

double perSecond(uint64_t before, uint64_t after)
{
    return static_cast<double>(after - before) / std::chrono::duration<double>(kWindow).count();
}

void printRatio(const char* what, const Measured& product, const Measured& reference, double productValue,
                double referenceValue)
{
    if (!product.skipped.empty() || !reference.skipped.empty() || referenceValue <= 0)
        return;
    std::printf("%-9s %s / %s: %.1f\n", what, product.label.c_str(), reference.label.c_str(),
                productValue / referenceValue);
}

struct Program {
    std::string label;
    pid_t pid = 0;
    std::string logPrefix; // empty: not measured
};

std::string commandName(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Every process below the given ones, as the product keeps them running
// (crash handlers, the check ping, the tunnel's wireguard-go), a crash
// handler counted below the process it watches. The host's own service
// watchers are the simulated machine's, not the product's.
std::vector<pid_t> descendants(const std::vector<pid_t>& roots)
{
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (!(rest >> state >> parent))
            continue;
        // A crash handler leaves its client's family; it watches it by id.
        std::ifstream arguments(it->path() / "cmdline");
        const std::string command((std::istreambuf_iterator<char>(arguments)), std::istreambuf_iterator<char>());
        constexpr std::string_view kMonitor = "--monitor-pid=";
        if (const size_t at = command.find(kMonitor); at != std::string::npos)
            parent = static_cast<pid_t>(std::atol(command.c_str() + at + kMonitor.size()));
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> open(roots.begin(), roots.end());
    while (!open.empty()) {
        const pid_t parent = open.back();
        open.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            if (commandName(it->second).rfind("services", 0) == 0)
                continue;
            found.push_back(it->second);
            open.push_back(it->second);
        }
    }
    return found;
}

double wakeupsOf(const Measured& row)
{
    return row.skipped.empty() ? perSecond(row.first.switches, row.last.switches) : 0;
}

double cpuMsOf(const Measured& row)
{
    return row.skipped.empty() ? perSecond(row.first.cpuNs, row.last.cpuNs) / 1e6 : 0;
}

// One window over the product's programs, the processes they keep running
// and the two references, started afresh for it; the table, the ratios and
// the targets are printed.
void measure(const std::string& device, const std::vector<Program>& programs)
{
    const fs::path logs = WinPath::toHost("C:\\ProgramData\\KYV Connect\\log");
    std::vector<Measured> rows;
    std::vector<pid_t> roots;
    for (const Program& program : programs) {
        Measured row;
        row.label = program.label;
        row.pid = program.pid;
        row.logFolder = logs;
        row.logPrefix = program.logPrefix;
        if (row.pid == 0)
            row.skipped = "not running";
        else
            roots.push_back(row.pid);
        rows.push_back(row);
    }
    const size_t productRows = rows.size();
    pid_t tunnel = 0;
    for (pid_t pid : descendants(roots)) {
        Measured row;
        row.label = commandName(pid);
        row.pid = pid;
        if (row.label == "wireguard-go") {
            row.label = "wireguard-go (tunnel)";
            tunnel = pid;
        }
        rows.push_back(row);
    }
    const size_t keptRows = rows.size();
    rows.resize(keptRows + 2);
    Measured& openvpnRow = rows[keptRows];
    Measured& wireguardRow = rows[keptRows + 1];
    openvpnRow.label = "openvpn";
    wireguardRow.label = "wireguard-go (bare)";

    std::unique_ptr<BenchProcess> openvpn;
    if (const std::string program = findOnPath("openvpn"); !program.empty()) {
        const int port = freeLoopbackPort();
        openvpn = std::make_unique<BenchProcess>(
            "openvpn", std::vector<std::string>{program, "--dev", "null", "--ifconfig-noexec", "--management", "127.0.0.1", std::to_string(port), "--verb", "0"});
        openvpnRow.pid = openvpn->pid();
        if (!waitForListener("127.0.0.1", port, std::chrono::seconds(10)))
            openvpnRow.skipped = "its management interface did not open";
    } else {
        openvpnRow.skipped = "openvpn not installed";
    }

    WireGuardDevice wireguard;
    wireguardRow.pid = wireguard.pid();
    wireguardRow.skipped = wireguard.skipped();

    std::this_thread::sleep_for(kSettle);
    for (Measured& row : rows) {
        if (!row.skipped.empty() || row.pid == 0)
            continue;
        row.first = sampleProcess(row.pid);
        if (!row.logPrefix.empty())
            row.logBefore = folderBytes(row.logFolder, row.logPrefix);
    }
    const std::string bareBefore = wireguard.transfer();
    std::this_thread::sleep_for(kWindow);
    const std::string bareAfter = wireguard.transfer();
    for (Measured& row : rows) {
        if (!row.skipped.empty() || row.pid == 0)
            continue;
        row.last = sampleProcess(row.pid);
        if (!row.logPrefix.empty())
            row.logAfter = folderBytes(row.logFolder, row.logPrefix);
        if (!row.first.valid || !row.last.valid)
            row.skipped = "ended before the window closed";
    }

    std::printf("\nidle, %lld s window after %lld s settling; the product %s\n",
                static_cast<long long>(kWindow.count()), static_cast<long long>(kSettle.count()), device.c_str());
    std::printf("%-22s %12s %14s %8s %12s %14s\n", "", "wake-ups/s", "CPU ms/s", "threads", "RSS MB", "log bytes/s");
    for (const Measured& row : rows) {
        if (!row.skipped.empty()) {
            std::printf("%-22s skipped: %s\n", row.label.c_str(), row.skipped.c_str());
            continue;
        }
        char logged[32] = "-";
        if (!row.logPrefix.empty())
            std::snprintf(logged, sizeof logged, "%.0f", perSecond(row.logBefore, row.logAfter));
        std::printf("%-22s %12.1f %14.3f %8d %12.1f %14s\n", row.label.c_str(), wakeupsOf(row), cpuMsOf(row),
                    row.last.threads, static_cast<double>(row.last.residentKb) / 1024.0, logged);
    }
    double programsWakeups = 0, programsCpu = 0, allWakeups = 0, allCpu = 0;
    for (size_t r = 0; r < keptRows; ++r) {
        allWakeups += wakeupsOf(rows[r]);
        allCpu += cpuMsOf(rows[r]);
        if (r < productRows) {
            programsWakeups += wakeupsOf(rows[r]);
            programsCpu += cpuMsOf(rows[r]);
        }
    }
    unsigned long long receivedBefore = 0, sentBefore = 0, receivedAfter = 0, sentAfter = 0;
    if (std::sscanf(bareBefore.c_str(), "%llu %llu", &receivedBefore, &sentBefore) == 2 &&
        std::sscanf(bareAfter.c_str(), "%llu %llu", &receivedAfter, &sentAfter) == 2) {
        std::printf("the bare wireguard-go's tunnel in the window: %llu bytes received, %llu sent\n",
                    receivedAfter - receivedBefore, sentAfter - sentBefore);
    }
    std::printf("%-22s %12.1f %14.3f\n", "the programs together", programsWakeups, programsCpu);
    std::printf("%-22s %12.1f %14.3f\n", "everything kept", allWakeups, allCpu);
    for (size_t p = 0; p < productRows; ++p) {
        for (const Measured* reference : {&openvpnRow, &wireguardRow}) {
            printRatio("wake-ups", rows[p], *reference, wakeupsOf(rows[p]), wakeupsOf(*reference));
            printRatio("CPU", rows[p], *reference, cpuMsOf(rows[p]), cpuMsOf(*reference));
        }
    }
    if (rows[0].skipped.empty()) {
        std::printf("kyvcore: %s (target at most 15 wake-ups/s, 1 ms CPU/s, no log bytes)\n",
                    wakeupsOf(rows[0]) <= 15 && cpuMsOf(rows[0]) <= 1 && rows[0].logAfter == rows[0].logBefore
                        ? "met"
                        : "missed");
    }
    if (rows[1].skipped.empty()) {
        std::printf("kyv_agent: %s (target at most 5 wake-ups/s, no log bytes)\n",
                    wakeupsOf(rows[1]) <= 5 && rows[1].logAfter == rows[1].logBefore ? "met" : "missed");
    }
    if (productRows == 4) {
        std::printf("the four programs: %s (target together under 15 wake-ups/s and 2 ms CPU/s)\n",
                    programsWakeups < 15 && programsCpu < 2 ? "met" : "missed");
    }
    if (tunnel != 0 && wireguardRow.skipped.empty()) {
        const auto it = std::find_if(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keptRows),
                                     [&](const Measured& row) { return row.pid == tunnel; });
        if (it->skipped.empty()) {
            std::printf("the tunnel's wireguard-go %.1f wake-ups/s, the bare one's %.1f, both with one echo a second\n",
                        wakeupsOf(*it), wakeupsOf(wireguardRow));
            std::printf("the tunnel's wireguard-go: %s (target within 2x of the bare one's wake-ups: %.1f)\n",
                        wakeupsOf(*it) <= 2 * wakeupsOf(wireguardRow) ? "met" : "missed",
                        wakeupsOf(*it) / std::max(wakeupsOf(wireguardRow), 0.1));
        }
    }
}

// The core (console) and the standalone agent on a fresh root: nothing
// registered, no back end.
void measureOnAFreshRoot()
{
    SimRootGuard root;
    installProduct();
    const fs::path product = WinPath::toHost("C:\\Program Files\\KYV Connect");
    BenchProcess core("kyvcore", {(product / "kyvcore.exe").string()}, product);
    const fs::path agentProgram = WinPath::toHost(std::string("C:\\Program Files\\KYV Connect\\") +
                                                  kyv::productVersion() + "\\kyv_agent.exe");
    std::unique_ptr<BenchProcess> agent;
    if (fs::exists(agentProgram))
        agent = std::make_unique<BenchProcess>(
            "kyv_agent", std::vector<std::string>{agentProgram.string(), "standalone"}, agentProgram.parent_path());
    measure("on a fresh root (the console core, the standalone agent)",
            {{"kyvcore", core.pid(), "core.log"}, {"kyv_agent", agent ? agent->pid() : 0, "kyvagentv2"}});
}

// The services of a device enrolled with the local back end, as a user's
// idle device runs them.
int measureEnrolled()
{
    SimRootGuard root;
    // ./run's first four steps: the back end, the gateway where the machine
    // allows one, the services, the enrolment, the core paused.
    const FlowSetup setup(4);
    if (!setup.ok()) {
        std::printf("idle: the set-up failed:\n%s", setup.output().c_str());
        return 1;
    }
    std::string device = "enrolled with the local back end, ";
    bool connected = false;
    if (setup.noGateway().empty()) {
        std::string why;
        connected = FlowSetup::connect(why);
        if (!connected) {
            std::printf("idle: the connect failed: %s\n", why.c_str());
            return 1;
        }
        device += "connected over WireGuard";
    } else {
        // Without the gateway the root has no network at all, and the core's
        // jobs would spend the window looking for a default gateway.
        if (!seedHostLan()) {
            std::printf("idle: the LAN could not be laid out\n");
            return 1;
        }
        device += "disconnected (paused) on a LAN: no gateway here, " + setup.noGateway();
    }
    measure(device, {{"kyvcore", FlowSetup::servicePid("KYV Connect"), "core.log"}, {"kyv_agent", FlowSetup::servicePid("KYVAgentV2"), "kyvagentv2"}, {"kyvwatchdog", FlowSetup::servicePid("KYV Watchdog"), "watchdog.log"}, {"kyvupdater", FlowSetup::servicePid("KYV Updater"), "updater.log"}});
    std::string why;
    if (connected && !FlowSetup::disconnect(why))
        std::printf("idle: the disconnect at the end failed: %s\n", why.c_str());
    return 0;
}

} // namespace

int main()
{
    measureOnAFreshRoot();
    return measureEnrolled();
}

// What an idle core and agent cost the machine, beside two programs that
// idle with a tunnel's management side up: openvpn with its management
// interface and a wireguard-go device. The core and the agent are measured
// twice: on a fresh root (the console core and the standalone agent), and
// as a user's idle device runs them, their services on a root enrolled with
// the local back end, connected over WireGuard where the machine can have
// the gateway, else paused on a LAN. Each process settles, then its wake-ups,
// CPU time, threads, resident memory and log bytes are measured over one
// window and printed with the ratios against the references.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "platform/host/WinPath.h"
#include "support/EnrolledDevice.h"
#include "support/SimRootGuard.h"
#include "version/ProductVersion.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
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
    std::string logPrefix;
    ProcessSample first;
    ProcessSample last;
    uint64_t logBefore = 0;
    uint64_t logAfter = 0;
    std::string skipped;
};

// A wireguard-go device in a network namespace of its own, removed again.
class WireGuardDevice {
public:
    WireGuardDevice()
    {
        const std::string wireguard = findOnPath("wireguard-go");
        const std::string ip = findOnPath("ip");
        const std::string wg = findOnPath("wg");
        if (wireguard.empty() || ip.empty() || wg.empty()) {
            m_skipped = "wireguard-go, wg or ip not installed";
            return;
        }
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
            m_skipped = "needs root and /dev/net/tun";
            return;
        }
        m_namespace = "kyvbench" + std::to_string(::getpid());
        if (runQuietly({ip, "netns", "add", m_namespace}) != 0) {
            m_skipped = "cannot make a network namespace";
            m_namespace.clear();
            return;
        }
        m_process = std::make_unique<BenchProcess>(
            "wireguard-go", std::vector<std::string>{ip, "netns", "exec", m_namespace, wireguard, "-f", "wgbench0"});
        // The device is up once wg can configure it.
        const fs::path key = fs::temp_directory_path() / (m_namespace + ".key");
        runQuietly({"/bin/sh", "-c", wg + " genkey > '" + key.string() + "'"});
        bool configured = false;
        for (int attempt = 0; attempt < 100 && !configured; ++attempt) {
            configured = runQuietly({ip, "netns", "exec", m_namespace, wg, "set", "wgbench0", "private-key",
                                     key.string(), "listen-port", "51820"}) == 0;
            if (!configured)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fs::remove(key);
        if (!configured) {
            m_skipped = "the wireguard-go device did not come up";
            return;
        }
        runQuietly({ip, "-n", m_namespace, "link", "set", "wgbench0", "up"});
    }
    ~WireGuardDevice()
    {
        m_process.reset();
        if (!m_namespace.empty())
            runQuietly({findOnPath("ip"), "netns", "del", m_namespace});
    }
    pid_t pid() const { return m_skipped.empty() && m_process ? m_process->pid() : 0; }
    const std::string& skipped() const { return m_skipped; }

private:
    std::string m_namespace;
    std::unique_ptr<BenchProcess> m_process;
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

// One window over the core, the agent and the two references, started
// afresh for it; the table, the ratios and the targets are printed.
void measure(const std::string& device, pid_t corePid, pid_t agentPid)
{
    const fs::path logs = WinPath::toHost("C:\\ProgramData\\KYV Connect\\log");
    std::vector<Measured> rows(4);
    rows[0].label = "kyvcore";
    rows[1].label = "kyv_agent";
    rows[2].label = "openvpn";
    rows[3].label = "wireguard-go";

    rows[0].pid = corePid;
    rows[0].logFolder = logs;
    rows[0].logPrefix = "core.log";
    rows[1].pid = agentPid;
    rows[1].logFolder = logs;
    rows[1].logPrefix = "kyvagentv2";
    for (Measured& row : rows)
        if (row.pid == 0 && !row.logFolder.empty())
            row.skipped = "not running";

    std::unique_ptr<BenchProcess> openvpn;
    if (const std::string program = findOnPath("openvpn"); !program.empty()) {
        const int port = freeLoopbackPort();
        openvpn = std::make_unique<BenchProcess>(
            "openvpn", std::vector<std::string>{program, "--dev", "null", "--ifconfig-noexec", "--management", "127.0.0.1", std::to_string(port), "--verb", "0"});
        rows[2].pid = openvpn->pid();
        if (!waitForListener("127.0.0.1", port, std::chrono::seconds(10)))
            rows[2].skipped = "its management interface did not open";
    } else {
        rows[2].skipped = "openvpn not installed";
    }

    WireGuardDevice wireguard;
    rows[3].pid = wireguard.pid();
    rows[3].skipped = wireguard.skipped();

    std::this_thread::sleep_for(kSettle);
    for (Measured& row : rows) {
        if (!row.skipped.empty() || row.pid == 0)
            continue;
        row.first = sampleProcess(row.pid);
        if (!row.logFolder.empty())
            row.logBefore = folderBytes(row.logFolder, row.logPrefix);
    }
    std::this_thread::sleep_for(kWindow);
    for (Measured& row : rows) {
        if (!row.skipped.empty() || row.pid == 0)
            continue;
        row.last = sampleProcess(row.pid);
        if (!row.logFolder.empty())
            row.logAfter = folderBytes(row.logFolder, row.logPrefix);
        if (!row.first.valid || !row.last.valid)
            row.skipped = "ended before the window closed";
    }

    std::printf("\nidle, %lld s window after %lld s settling; kyvcore and kyv_agent %s\n",
                static_cast<long long>(kWindow.count()), static_cast<long long>(kSettle.count()), device.c_str());
    std::printf("%-13s %12s %14s %8s %12s %14s\n", "", "wake-ups/s", "CPU ms/s", "threads", "RSS MB", "log bytes/s");
    for (const Measured& row : rows) {
        if (!row.skipped.empty()) {
            std::printf("%-13s skipped: %s\n", row.label.c_str(), row.skipped.c_str());
            continue;
        }
        char logged[32] = "-";
        if (!row.logFolder.empty())
            std::snprintf(logged, sizeof logged, "%.0f", perSecond(row.logBefore, row.logAfter));
        std::printf("%-13s %12.1f %14.3f %8d %12.1f %14s\n", row.label.c_str(),
                    perSecond(row.first.switches, row.last.switches), perSecond(row.first.cpuNs, row.last.cpuNs) / 1e6,
                    row.last.threads, static_cast<double>(row.last.residentKb) / 1024.0,
                    logged);
    }
    for (size_t p = 0; p < 2; ++p) {
        for (size_t r = 2; r < 4; ++r) {
            printRatio("wake-ups", rows[p], rows[r], perSecond(rows[p].first.switches, rows[p].last.switches),
                       perSecond(rows[r].first.switches, rows[r].last.switches));
            printRatio("CPU", rows[p], rows[r], perSecond(rows[p].first.cpuNs, rows[p].last.cpuNs),
                       perSecond(rows[r].first.cpuNs, rows[r].last.cpuNs));
        }
    }
    if (rows[0].skipped.empty()) {
        const double wakeups = perSecond(rows[0].first.switches, rows[0].last.switches);
        const double cpu = perSecond(rows[0].first.cpuNs, rows[0].last.cpuNs) / 1e6;
        std::printf("kyvcore: %s (target at most 15 wake-ups/s, 1 ms CPU/s, no log bytes)\n",
                    wakeups <= 15 && cpu <= 1 && rows[0].logAfter == rows[0].logBefore ? "met" : "missed");
    }
    if (rows[1].skipped.empty()) {
        const double wakeups = perSecond(rows[1].first.switches, rows[1].last.switches);
        std::printf("kyv_agent: %s (target at most 5 wake-ups/s, no log bytes)\n",
                    wakeups <= 5 && rows[1].logAfter == rows[1].logBefore ? "met" : "missed");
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
    measure("on a fresh root (the console core, the standalone agent)", core.pid(), agent ? agent->pid() : 0);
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
    measure(device, FlowSetup::servicePid("KYV Connect"), FlowSetup::servicePid("KYVAgentV2"));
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

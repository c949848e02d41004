// What an idle core and agent cost the machine, beside two programs that
// idle with a tunnel's management side up: openvpn with its management
// interface and a wireguard-go device. Each process settles, then its
// wake-ups, CPU time, threads, resident memory and log bytes are measured
// over one window and printed with the ratios against the references.
#include "BenchProcess.h"

#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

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
    BenchProcess* process = nullptr;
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
    BenchProcess* process() { return m_skipped.empty() ? m_process.get() : nullptr; }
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

} // namespace

int main()
{
    SimRootGuard root;
    installProduct();
    const fs::path product = WinPath::toHost("C:\\Program Files\\KYV Connect");
    const fs::path logs = WinPath::toHost("C:\\ProgramData\\KYV Connect\\log");

    std::vector<Measured> rows(4);
    rows[0].label = "kyvcore";
    rows[1].label = "kyv_agent";
    rows[2].label = "openvpn";
    rows[3].label = "wireguard-go";

    BenchProcess core("kyvcore", {(product / "kyvcore.exe").string()}, product);
    rows[0].process = &core;
    rows[0].logFolder = logs;
    rows[0].logPrefix = "core.log";

    std::unique_ptr<BenchProcess> agent;
    const fs::path agentProgram = WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe");
    if (fs::exists(agentProgram)) {
        agent = std::make_unique<BenchProcess>("kyv_agent",
                                               std::vector<std::string>{agentProgram.string(), "standalone"},
                                               agentProgram.parent_path());
        rows[1].process = agent.get();
        rows[1].logFolder = logs;
        rows[1].logPrefix = "kyvagentv2";
    } else {
        rows[1].skipped = "not installed";
    }

    std::unique_ptr<BenchProcess> openvpn;
    if (const std::string program = findOnPath("openvpn"); !program.empty()) {
        const int port = freeLoopbackPort();
        openvpn = std::make_unique<BenchProcess>(
            "openvpn", std::vector<std::string>{program, "--dev", "null", "--ifconfig-noexec", "--management", "127.0.0.1", std::to_string(port), "--verb", "0"});
        rows[2].process = openvpn.get();
        if (!waitForListener(port, std::chrono::seconds(10)))
            rows[2].skipped = "its management interface did not open";
    } else {
        rows[2].skipped = "openvpn not installed";
    }

    WireGuardDevice wireguard;
    rows[3].process = wireguard.process();
    rows[3].skipped = wireguard.skipped();

    std::this_thread::sleep_for(kSettle);
    for (Measured& row : rows) {
        if (!row.skipped.empty() || !row.process)
            continue;
        row.first = sampleProcess(row.process->pid());
        if (!row.logFolder.empty())
            row.logBefore = folderBytes(row.logFolder, row.logPrefix);
    }
    std::this_thread::sleep_for(kWindow);
    for (Measured& row : rows) {
        if (!row.skipped.empty() || !row.process)
            continue;
        row.last = sampleProcess(row.process->pid());
        if (!row.logFolder.empty())
            row.logAfter = folderBytes(row.logFolder, row.logPrefix);
        if (!row.first.valid || !row.last.valid)
            row.skipped = "ended before the window closed";
    }

    std::printf("idle, %lld s window after %lld s settling\n", static_cast<long long>(kWindow.count()),
                static_cast<long long>(kSettle.count()));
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
    return 0;
}

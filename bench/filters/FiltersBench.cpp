// How the core's filter application scales: LAN zero trust and tunnel filter
// documents of 10 to 10,000 entries from the local back end, each applied
// by a freshly started core (./run's first steps, the documents laid over
// the tenant). Per size: the CPU of the two jobs' threads (fetch, parse and
// apply) and of the whole core, its peak RSS, and the filters in the engine
// against those due.
#include "BenchProcess.h"
#include "FlowSetup.h"

#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {10, 100, 1000, 10000};
// The filter names and how many filters each entry is due: the tunnel
// adapter "KYVTramvex Tunnel" is matched by the rows "KYV" and "KYVTramvex
// Tunnel", so a tunnel range goes on it twice; a LAN range once on Ethernet.
constexpr const char* kZeroTrust = "KYV LAN ZeroTrust";
constexpr const char* kTunnelDeny = "KYV Tunnel WFP Deny";
constexpr const char* kLanDeny = "KYV LAN Adapter WFP Deny";
const std::map<std::string, int> kDuePerEntry = {{kZeroTrust, 3}, {kTunnelDeny, 2}, {kLanDeny, 1}};

// The i-th range of a kind, each kind in a first octet of its own.
std::string range(int octet, int i)
{
    return std::to_string(octet) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
}

std::string ranges(int octet, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? ",\"" : "\"") + range(octet, i) + "\"";
    return out + "]";
}

// count entries none of which is a range: wrong types, texts that do not
// parse, a prefix or an octet out of range, and one text of a megabyte.
std::string hostile(int count)
{
    const char* kinds[] = {"5", "{\"a\": 1}", "null", "\"10.0.0.0/33\"", "\"300.1.1.1/8\"", "\"10.0.0/8\"",
                           "\"-- 1.2.3.4\"", "[\"1.2.3.4\"]", "\"1.2.3.4/99999999999999999999\""};
    std::string out = "[\"" + std::string(1 << 20, '9') + "\"";
    for (int i = 1; i < count; ++i)
        out += std::string(",") + kinds[i % (sizeof kinds / sizeof kinds[0])];
    return out + "]";
}

// The tenant's LAN zero trust enforced with the blackholes and tunnel
// ranges given, and a tunnel document of the deny and LAN adapter deny
// ranges given.
std::string routes(const std::string& blackholes, const std::string& tunnelRanges, const std::string& deny,
                   const std::string& lanDeny)
{
    return R"({"routes": [
  {"method": "GET", "path": "/v1/agent/subscription", "body": {"sase": true, "lzt": true}},
  {"method": "POST", "path": "/v2/agent/lzt", "body": {"enabled": true, "canDisable": true,
    "adapterFilters": [{"adapterCIDR": "0.0.0.0/0", "blockedCIDRs": )" +
        blackholes + R"(}], "tunnelFilters": )" + tunnelRanges + R"(,
    "outboundPortFilters": {}, "inboundPortFilters": {}}},
  {"method": "POST", "path": "/v1/agent/tunnelWFP", "body": {"tunnelPermitFilters": [],
    "tunnelDenyFilters": )" +
        deny + R"(, "adapterDenyFilters": )" + lanDeny + R"(}}]})";
}

std::map<std::string, int> filterCounts()
{
    std::map<std::string, int> counts;
    std::istringstream in(runKyvsim({"wfp", "list"}));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 6 && std::getline(fields, field, '\t'); ++i) {
        }
        ++counts[field];
    }
    return counts;
}

int dueTotal(int count)
{
    int total = 0;
    for (const auto& [name, perEntry] : kDuePerEntry)
        total += perEntry * count;
    return total;
}

bool countsAsDue(const std::map<std::string, int>& counts, int count)
{
    for (const auto& [name, perEntry] : kDuePerEntry) {
        const auto found = counts.find(name);
        if ((found == counts.end() ? 0 : found->second) != perEntry * count)
            return false;
    }
    return true;
}

int countOf(const std::map<std::string, int>& counts)
{
    int total = 0;
    for (const auto& [name, perEntry] : kDuePerEntry)
        if (const auto found = counts.find(name); found != counts.end())
            total += found->second;
    return total;
}

// The core's log as kyvsim decrypts it.
std::string coreLog()
{
    return runKyvsim({"logs", "core.log"});
}

// The thread of pid that logged marker last, or 0.
pid_t threadThatLogged(const std::string& log, pid_t pid, const std::string& marker)
{
    pid_t thread = 0;
    const std::string prefix = " " + std::to_string(pid) + ":";
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos || line.find(marker) == std::string::npos)
            continue;
        thread = static_cast<pid_t>(std::atoi(line.c_str() + at + prefix.size()));
    }
    return thread;
}

uint64_t threadCpuNs(pid_t pid, pid_t thread)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

uint64_t peakResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The product's services lock themselves: only LocalSystem may control them.
int asSystem(const std::vector<std::string>& args)
{
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    int status = -1;
    runKyvsim(args, &status);
    unsetenv("KYV_SIM_ACCOUNT");
    return status;
}

bool restartCore()
{
    const int stopped = asSystem({"svc", "stop", "KYV Connect"});
    return stopped == 0 && asSystem({"svc", "start", "KYV Connect"}) == 0;
}

struct Round {
    int entries = 0;
    bool applied = false;
    std::string why;
    double seconds = 0;
    double jobsCpuMs = 0;
    double coreCpuMs = 0;
    uint64_t peakKb = 0;
    int filters = 0;
    int due = 0;
};

// Lays the documents, starts the core again and waits for the filters due
// and for both jobs' last step; then reads what the core spent.
Round applyRound(int entries, bool valid = true)
{
    Round round;
    round.entries = entries;
    round.due = valid ? dueTotal(entries) : 0;
    const std::filesystem::path file = std::filesystem::path(std::getenv("KYV_SIM_ROOT")) / "host" / "bench-filters.json";
    if (valid)
        std::ofstream(file) << routes(ranges(10, entries), ranges(11, entries), ranges(12, entries),
                                      ranges(13, entries));
    else
        std::ofstream(file) << routes(hostile(entries), hostile(entries), hostile(entries), hostile(entries));
    int status = -1;
    runKyvsim({"backend", "routes", file.string()}, &status);
    if (status != 0) {
        round.why = "the back end refused the documents";
        return round;
    }
    const auto started = Clock::now();
    if (!restartCore()) {
        round.why = "the core's service did not start again";
        return round;
    }
    const pid_t core = FlowSetup::servicePid("KYV Connect");
    const auto end = started + std::chrono::seconds(600);
    std::map<std::string, int> counts;
    pid_t lztThread = 0, tunnelThread = 0;
    for (;;) {
        counts = filterCounts();
        if (countsAsDue(counts, valid ? entries : 0)) {
            // The last lines of each job's apply: the filters are in and the
            // jobs are done with the document.
            const std::string log = coreLog();
            lztThread = threadThatLogged(log, core, "FIREWALL: Adding gateway route");
            tunnelThread = threadThatLogged(log, core, "FIREWALL: Done adding tunnel WFP deny firewall rules");
            if (lztThread && tunnelThread)
                break;
        }
        if (Clock::now() >= end) {
            round.why = "the filters due did not come within 600 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    round.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    round.filters = countOf(counts);
    round.applied = round.why.empty();
    if (lztThread && tunnelThread)
        round.jobsCpuMs = static_cast<double>(threadCpuNs(core, lztThread) + threadCpuNs(core, tunnelThread)) / 1e6;
    round.coreCpuMs = static_cast<double>(sampleProcess(core).cpuNs) / 1e6;
    round.peakKb = peakResidentKb(core);
    return round;
}

} // namespace

int main()
{
    SimRootGuard root;
    const FlowSetup setup(3);
    if (!setup.ok()) {
        std::printf("filters: skipped: ./run's first steps failed\n%s", setup.output().c_str());
        return 1;
    }
    // The documents straight from the back end: the agent's bridge would
    // hand out the copies it keeps of an earlier round's.
    int status = 0;
    if (FlowSetup::servicePid("KYVAgentV2") != 0)
        status = asSystem({"svc", "stop", "KYVAgentV2"});
    runKyvsim({"reg", "set", "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", "heartbeatSucceeded", "0"});
    if (status != 0) {
        std::printf("filters: skipped: the agent's service did not stop\n");
        return 1;
    }
    // A tunnel adapter for the tunnel ranges to go on; no tunnel is needed.
    runKyvsim({"adapter", "add", "KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53", "--index", "41",
               "--address", "100.64.0.2/32", "--status", "up"},
              &status);
    if (status != 0) {
        std::printf("filters: skipped: the tunnel adapter could not be added\n");
        return 1;
    }

    // One entry: what a start and an apply cost whatever their size (the
    // fetches' TLS among it), the median of three rounds.
    std::vector<Round> baselines;
    for (int i = 0; i < 3; ++i)
        baselines.push_back(applyRound(1));
    std::sort(baselines.begin(), baselines.end(),
              [](const Round& a, const Round& b) { return a.jobsCpuMs < b.jobsCpuMs; });
    const Round baseline = baselines[1];
    std::vector<Round> rounds;
    for (int entries : kSizes)
        rounds.push_back(applyRound(entries));
    const Round hostileRound = applyRound(10000, false);

    std::printf("filters: LAN zero trust (N blackholes, N tunnel ranges) and tunnel (N deny, N LAN adapter deny)\n"
                "documents of N entries each, applied by a freshly started core; filters due 6 per N\n");
    std::printf("%8s %10s %12s %10s %14s %10s %9s %9s %6s\n", "N", "jobs ms", "jobs us/ent", "core ms",
                "core-base us/e", "peak MB", "filters", "due", "s");
    std::printf("%8s %10.1f %12s %10.1f %14s %10.1f %9d %9d %6.1f\n", "1", baseline.jobsCpuMs, "-",
                baseline.coreCpuMs, "-", static_cast<double>(baseline.peakKb) / 1024, baseline.filters, baseline.due,
                baseline.seconds);
    bool countsRight = baseline.applied;
    std::optional<double> atThousand, atTenThousand;
    for (const Round& round : rounds) {
        if (!round.applied) {
            std::printf("%8d missed: %s (%d of %d filters)\n", round.entries, round.why.c_str(), round.filters,
                        round.due);
            countsRight = false;
            continue;
        }
        const double perEntry = (round.jobsCpuMs - baseline.jobsCpuMs) * 1000 / (round.entries - 1);
        const double corePerEntry = (round.coreCpuMs - baseline.coreCpuMs) * 1000 / (round.entries - 1);
        std::printf("%8d %10.1f %12.1f %10.1f %14.1f %10.1f %9d %9d %6.1f\n", round.entries, round.jobsCpuMs,
                    perEntry, round.coreCpuMs, corePerEntry, static_cast<double>(round.peakKb) / 1024,
                    round.filters, round.due, round.seconds);
        countsRight = countsRight && round.filters == round.due;
        if (round.entries == 1000)
            atThousand = perEntry;
        if (round.entries == 10000)
            atTenThousand = perEntry;
    }
    std::printf("filters in the engine as due at every size: %s\n", countsRight ? "met" : "missed");
    if (atThousand && atTenThousand)
        std::printf("linear: %.1f us an entry at 10,000 against %.1f at 1,000 (%.2fx): %s (target within 2x)\n",
                    *atTenThousand, *atThousand, *atTenThousand / *atThousand,
                    *atTenThousand <= 2 * *atThousand ? "met" : "missed");
    else
        std::printf("linear: missed (a size was not applied)\n");
    if (!hostileRound.applied) {
        std::printf("hostile 10,000: missed: %s\n", hostileRound.why.c_str());
    } else {
        const double perEntry = (hostileRound.jobsCpuMs - baseline.jobsCpuMs) * 1000 / (hostileRound.entries - 1);
        const bool met = hostileRound.filters == 0 && atThousand && perEntry <= 2 * *atThousand;
        std::printf("hostile 10,000 (wrong types, out of range, a 1 MB text, in each list): %.1f us an entry, "
                    "%.1f MB peak, %d filters of 0 due: %s (target no filter, within 2x of a valid entry)\n",
                    perEntry, static_cast<double>(hostileRound.peakKb) / 1024, hostileRound.filters,
                    met ? "met" : "missed");
    }
    return 0;
}

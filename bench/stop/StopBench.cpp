// How long the core takes from the stop signal to its exit, beside openvpn
// with its management interface, as medians over several rounds.
#include "BenchProcess.h"

#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

constexpr int kRounds = 10;
// Long enough for the start-up to be over and the process to idle.
constexpr auto kSettle = std::chrono::seconds(2);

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

void printRow(const char* label, const std::vector<double>& times, const std::string& skipped)
{
    if (!skipped.empty()) {
        std::printf("%-10s skipped: %s\n", label, skipped.c_str());
        return;
    }
    std::printf("%-10s %10.1f %10.1f %10.1f %8zu\n", label, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                times.size());
}

} // namespace

int main()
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
        std::printf("kyvcore: %s (target under 100 ms)\n", median(core) < 100 ? "met" : "missed");
    return 0;
}

// Status round trips on the core's command socket with 1, 10 and 100
// concurrent clients, beside openvpn's management interface with one. A
// client connects, greets as a service, asks for the status and waits for the
// state that answers it, then closes: as a console run or a restarted front
// end does. The state goes to every client, so with several clients the first
// one after an ask may answer another's.
#include "BenchProcess.h"

#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kyv::platform::LoopbackSocket;
using kyv::platform::WinPath;
using Clock = std::chrono::steady_clock;

namespace {

// Covers one whole ask, counted from before the connect, and both reads of an openvpn ask share
// it. main prints its count with the unit s, so it must stay in seconds.
constexpr auto kTimeOut = std::chrono::seconds(30);
// Long enough for the start-up to be over and the process to idle.
constexpr auto kSettle = std::chrono::seconds(2);
// As many as the core's one-client round makes, so the two medians that main divides come from
// rounds of equal length.
constexpr int kOpenVpnAsks = 200;

// The outcome of one table row. An ask lands in exactly one of the three members, so times.size()
// + timedOut + refused is clients times asksEach.
struct Round {
    std::vector<double> times; // ms, of the asks answered
    int timedOut = 0;
    // A connect that fails is counted here too, since ask reports it as Closed.
    int refused = 0; // closed before an answer
};

enum class Outcome { Answered,
                     TimedOut,
                     Closed };

// Reads until `done` says the text received holds the answer.
template <typename Done>
Outcome readUntil(int socket, Clock::time_point end, Done done)
{
    std::string received;
    char buffer[16384];
    // The whole text is searched again after each read, so an answer split over two reads is still
    // found.
    while (!done(received)) {
        // Rounded down to whole milliseconds: with 0.4 ms left this is 0 and the ask counts as
        // timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return Outcome::TimedOut;
        pollfd entry{socket, POLLIN, 0};
        // Nothing came or the wait was interrupted: the next pass works out the time left again
        // and gives up once it is used up.
        if (::poll(&entry, 1, int(left)) <= 0)
            continue;
        const ssize_t size = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close and a negative size an error; both end the ask without
        // an answer.
        if (size <= 0)
            return Outcome::Closed;
        received.append(buffer, size_t(size));
    }
    return Outcome::Answered;
}

// One ask: connect, greet, ask, the answer; its time in ms or the outcome.
Outcome ask(const std::string& host, int port, bool core, double& ms)
{
    const auto start = Clock::now();
    const auto end = start + kTimeOut;
    const int socket = int(LoopbackSocket::create());
    if (LoopbackSocket::connect(socket, host, port) != 0) {
        LoopbackSocket::close(socket);
        // ms is left untouched here, which is fine for run: it reads the time of answered asks
        // only.
        return Outcome::Closed;
    }
    Outcome outcome;
    if (core) {
        const char greeting = char(0xB8);
        ::send(socket, &greeting, 1, MSG_NOSIGNAL);
        const std::string line = "{\"cmd\":0}\n";
        ::send(socket, line.data(), line.size(), MSG_NOSIGNAL);
        // Either JSON spacing counts, with or without a blank after the colon. The comma closes
        // the number, so a value such as 0.5 does not match.
        outcome = readUntil(socket, end, [](const std::string& text) {
            return text.find("\"code\": 0,") != std::string::npos || text.find("\"code\":0,") != std::string::npos;
        });
    } else {
        // The management interface speaks first, so its greeting line is awaited before the
        // command goes out. That wait is part of the measured time.
        outcome = readUntil(socket, end, [](const std::string& text) { return text.find('\n') != std::string::npos; });
        if (outcome == Outcome::Answered) {
            ::send(socket, "state\n", 6, MSG_NOSIGNAL);
            // The listing ends with an END line. This read starts from an empty text and has only
            // the time the greeting left over.
            outcome = readUntil(socket, end, [](const std::string& text) { return text.find("END\r\n") != std::string::npos; });
        }
    }
    // Taken before the close, so closing the socket is not part of the time.
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    LoopbackSocket::close(socket);
    return outcome;
}

// Each client is a thread that makes its asks one after another, on a new connection each time.
// The threads write to this function's locals by reference, so all of them must be joined before
// it returns.
Round run(const std::string& host, int port, bool core, int clients, int asksEach)
{
    Round round;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&] {
            for (int i = 0; i < asksEach; ++i) {
                double ms = 0;
                const Outcome outcome = ask(host, port, core, ms);
                // Locked only after the ask, so the round trips of different clients can overlap
                // and just the bookkeeping takes turns.
                std::lock_guard guard(mutex);
                if (outcome == Outcome::Answered)
                    round.times.push_back(ms);
                else if (outcome == Outcome::TimedOut)
                    ++round.timedOut;
                else
                    ++round.refused;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // percentile indexes straight into the list and needs it in ascending order.
    std::sort(round.times.begin(), round.times.end());
    return round;
}

// Takes the element at share times the count, rounded down, without interpolation: 500 times and
// 0.99 give index 495, the 496th smallest. The cap keeps a share of 1 inside the list; an empty
// list gives -1, which no real time can be.
double percentile(const std::vector<double>& sorted, double share)
{
    if (sorted.empty())
        return -1;
    return sorted[std::min(sorted.size() - 1, size_t(share * double(sorted.size())))];
}

void printRow(const std::string& label, const Round& round)
{
    std::printf("%-18s %10.2f %10.2f %8zu %9d %8d\n", label.c_str(), percentile(round.times, 0.5),
                percentile(round.times, 0.99), round.times.size(), round.timedOut, round.refused);
}

// Polls the setting until it holds a port, then allows that port 10 s more to accept, so a call
// can take about 40 s. port is set even when the listener does not come up.
bool waitForCoreSocket(int& port)
{
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        const std::string text = VTSettings::getSetting("winCoreListPort");
        if (!text.empty()) {
            port = std::stoi(text);
            return waitForListener(LoopbackSocket::localHost(), port, std::chrono::seconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

} // namespace

int main()
{
    // Comes before the install and is destroyed last, after both benchmarked processes have been
    // stopped.
    SimRootGuard root;
    installProduct();
    const fs::path product = WinPath::toHost("C:\\Program Files\\KYV Connect");

    std::printf("socket: status round trips (connect, ask, answer), time-out %lld s\n",
                static_cast<long long>(kTimeOut.count()));
    std::printf("%-18s %10s %10s %8s %9s %8s\n", "", "p50 ms", "p99 ms", "answered", "timed out", "refused");

    std::vector<std::pair<int, Round>> core;
    {
        // The block ends the core before openvpn is started, so the two are not measured side by
        // side.
        BenchProcess process("kyvcore", {(product / "kyvcore.exe").string()}, product);
        int port = 0;
        if (!waitForCoreSocket(port)) {
            std::printf("kyvcore skipped: the command socket did not open\n");
            return 1;
        }
        std::this_thread::sleep_for(kSettle);
        // 200, 500 and 500 asks in all. The order matters: the summary takes the first entry as
        // the one-client round and the last as the 100-client round.
        for (const auto& [clients, asksEach] : {std::pair{1, 200}, std::pair{10, 50}, std::pair{100, 5}}) {
            core.emplace_back(clients, run(LoopbackSocket::localHost(), port, true, clients, asksEach));
            printRow("kyvcore, " + std::to_string(clients) + " client" + (clients == 1 ? "" : "s"), core.back().second);
        }
    }

    Round openvpn;
    // Empty means openvpn was measured; otherwise it is the reason printed in place of the row.
    std::string openvpnSkipped;
    const std::string program = findOnPath("openvpn");
    if (program.empty())
        openvpnSkipped = "openvpn not installed";
    if (openvpnSkipped.empty()) {
        const int port = freeLoopbackPort();
        // Its tunnel socket on a port of the system's choosing: 1194 may be another run's.
        BenchProcess process("openvpn", {program, "--dev", "null", "--ifconfig-noexec", "--local", "127.0.0.1", "--lport", "0", "--management", "127.0.0.1", std::to_string(port), "--verb", "0"});
        if (!waitForListener("127.0.0.1", port, std::chrono::seconds(10)))
            openvpnSkipped = "its management interface did not open";
        else {
            std::this_thread::sleep_for(kSettle);
            openvpn = run("127.0.0.1", port, false, 1, kOpenVpnAsks);
        }
    }
    if (openvpnSkipped.empty())
        printRow("openvpn, 1 client", openvpn);
    else
        std::printf("%-18s skipped: %s\n", "openvpn, 1 client", openvpnSkipped.c_str());

    const Round& one = core.front().second;
    const Round& hundred = core.back().second;
    // Both medians must exist, as percentile's -1 for an empty list would make the ratio
    // meaningless.
    if (openvpnSkipped.empty() && !openvpn.times.empty() && !one.times.empty()) {
        const double ratio = percentile(one.times, 0.5) / percentile(openvpn.times, 0.5);
        std::printf("1 client: p50 kyvcore / openvpn %.1f: %s (target within 2x)\n", ratio, verdict(ratio <= 2));
    }
    const double p99 = percentile(hundred.times, 0.99);
    // With no ask answered p99 is -1, which the lower bound turns into missed instead of a very
    // fast result. Timed-out asks are not in p99; the next line reports them.
    std::printf("100 clients: p99 %.1f ms: %s (target under 1 s)\n", p99, verdict(p99 >= 0 && p99 < 1000));
    std::printf("100 clients: %d timed out: %s (target none)\n", hundred.timedOut, verdict(hundred.timedOut == 0));
    return 0;
}

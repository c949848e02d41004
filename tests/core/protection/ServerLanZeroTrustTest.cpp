/*
 * Drives the real server object through VPN notifications and checks that a LAN policy becomes
 * firewall filters and gateway routes, and that a stop, a pause or a disconnect takes them away.
 * Each scenario runs in a child process of a death test, which seeds simulated adapters, fills in
 * the policy and then notifies the server. Results come from the simulator's listings and the core
 * log; failures are gathered and become the exit code that the parent test expects to be 0.
 */
#include "support/KyvsimRun.h"
#include "support/DeathTestRoot.h"

#include "common/CommandSocketProtocol.h"
#include "core/server/DevOverrides.h"
#include "core/server/VTServer.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using kyv::platform::WinPath;

// Reads the whole file anew each time; a log that does not exist yet gives an empty string, so
// callers can simply poll.
std::string coreLog()
{
    std::ifstream in(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\core.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log's writer hands lines to a thread of its own: a line appears in
// the file a little after it was logged.
std::string logOnceItHolds(const std::function<bool(const std::string&)>& done)
{
    // After 30 seconds the last text read is returned even if the condition never held, so a
    // caller that depends on it must check the text itself.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log = coreLog();
    while (!done(log) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = coreLog();
    }
    return log;
}

bool holds(const std::string& log, const std::string& text)
{
    return log.find(text) != std::string::npos;
}

// Cuts at the first tab or newline, not at a space; text with neither comes back whole, and empty
// text stays empty.
std::string firstWord(const std::string& text)
{
    return text.substr(0, text.find_first_of("\t\n"));
}

// Tells gateway routes by their full mask alone. The tests expect exactly 2 and later 0, so the
// seeded adapters must bring no such route of their own.
size_t hostRouteCount()
{
    size_t count = 0;
    std::istringstream lines(runKyvsim({"route", "list"}));
    for (std::string line; std::getline(lines, line);)
        count += line.find(" 255.255.255.255 ") != std::string::npos;
    return count;
}

// The checks of the child, which reports what failed on standard error and
// ends with 1 when anything did.
class ChildChecks {
public:
    // Gathers failures instead of stopping, so one run of the child reports them all.
    void expect(bool ok, const std::string& what)
    {
        if (!ok)
            m_failures += what + "\n";
    }
    // Leaves without running destructors of static objects or exit handlers, so threads still
    // running in the server cannot hold up or change the result. Buffered output has to be flushed
    // by hand first, since _Exit need not do it.
    [[noreturn]] void end()
    {
        std::fputs(m_failures.c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(m_failures.empty() ? 0 : 1);
    }

private:
    std::string m_failures;
};

// The ways of withdrawing the policy that enforceAndStop is run with.
enum class Stop { Trigger,
                  UserPause };

// Two physical adapters with a gateway each, and the WireGuard adapter.
void seedAdapters(ChildChecks& check)
{
    // The tunnel adapter has no gateway, so two gateway routes are expected from three adapters.
    // Indexes 7 and 8 and the addresses return in the route commands checked later.
    for (const std::vector<std::string>& adapter : {
             std::vector<std::string>{"Ethernet", "--type", "6", "--index", "7", "--address", "192.168.1.10/24",
                                      "--gateway", "192.168.1.1"},
             std::vector<std::string>{"Wi-Fi", "--type", "71", "--index", "8", "--address", "10.20.0.5/16",
                                      "--gateway", "10.20.0.1"},
             std::vector<std::string>{"KYVTramvex", "--description", "KYVTramvex Tunnel", "--type", "53", "--index",
                                      "21", "--address", "100.64.0.2/32"},
         }) {
        std::vector<std::string> args = {"adapter", "add"};
        args.insert(args.end(), adapter.begin(), adapter.end());
        args.insert(args.end(), {"--status", "up"});
        int status = -1;
        runKyvsim(args, &status);
        check.expect(status == 0, "adapter " + adapter[0]);
    }
}

// The server of the core service with a policy filled in: a Connected
// notification enforces it; a stop, or a user's pause, withdraws it for
// good, so that a later Connected notification adds nothing.
[[noreturn]] void enforceAndStop(Stop stop)
{
    ChildChecks check;
    // Saved, like the adapters, before the server is first asked for, so that it finds both in
    // place.
    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "1");
    seedAdapters(check);
    std::shared_ptr<VTServer> server = VTServer::instance();
    server->lztPolicy().setRanges({"10.9.0.0/16"}, {"172.16.0.0/12"});
    server->lztPolicy().setPorts({}, {{"192.168.40.0/24", {{"tcp", {443}}}}});

    // The checks below follow without a wait, so filters and routes must be in place when this
    // call returns.
    server->onVpnNotification(notifyStateChanged, VpnConnected, "");
    check.expect(firstWord(runKyvsim({"wfp", "classify", "--remote", "10.9.3.4"})) == "block", "blackhole");
    check.expect(firstWord(runKyvsim({"wfp", "classify", "--remote", "192.168.40.9", "--remote-port", "8080"})) ==
                     "block",
                 "unlisted port");
    check.expect(firstWord(runKyvsim({"wfp", "classify", "--remote", "192.168.40.9", "--remote-port", "443"})) ==
                     "permit",
                 "listed port");
    check.expect(hostRouteCount() == 2, "two gateway routes");
    const std::string prefix = "FIREWALL: Equivelent command to add gateway route: c:\\Windows\\system32\\route.exe ADD ";
    // Each command names the gateway, the full mask, the adapter's own address and its index. They
    // are matched as exact text, including the two spaces before IF.
    const std::string commands[] = {prefix + "192.168.1.1 MASK 255.255.255.255 192.168.1.10  IF 7",
                                    prefix + "10.20.0.1 MASK 255.255.255.255 10.20.0.5  IF 8"};
    logOnceItHolds([&](const std::string& log) { return holds(log, commands[0]) && holds(log, commands[1]); });
    for (const std::string& command : commands)
        check.expect(holds(coreLog(), command), "logged: " + command);

    if (stop == Stop::Trigger) {
        // The trigger's return to 0 marks the end of the withdrawal; the checks for no filters and
        // no routes rely on that wait.
        server->trigger(StopLzt).set(1);
        check.expect(server->trigger(StopLzt).waitFor(30000, 0), "stop trigger back at 0");
    } else {
        // Ten minutes ahead, well beyond the waits of this test, so the pause does not run out
        // before the checks.
        server->storeLztResumeTime(kyv::platform::SystemInfo::unixTime() + 600);
        server->setLztPaused(true, false);
        const std::string log = logOnceItHolds([](const std::string& log) { return holds(log, "Main: Paused lzt"); });
        const size_t pausing = log.find("Main: Pausing lzt");
        // Searched from the pausing line on, so an earlier removal is not taken for this one. If
        // the pausing line is absent, this search finds nothing either and the check fails.
        const size_t removing = log.find("FIREWALL: Removing gateway route", pausing);
        const size_t paused = log.find("Main: Paused lzt");
        check.expect(pausing != std::string::npos && removing != std::string::npos && paused != std::string::npos &&
                         removing < paused,
                     "paused only after the stop thread withdrew");
    }
    check.expect(runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"}).empty(), "no filter after the stop");
    check.expect(hostRouteCount() == 0, "no gateway route after the stop");

    // The disconnect comes first so that the Connected after it is a new connection and not a
    // repeat of the last state.
    server->onVpnNotification(notifyStateChanged, VpnDisconnected, "");
    server->onVpnNotification(notifyStateChanged, VpnConnected, "");
    check.expect(runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"}).empty(), "no filter after reconnecting");
    check.expect(hostRouteCount() == 0, "no gateway route after reconnecting");
    check.end();
}

// The route.exe of a held apply: a child of this process; 0 until it runs.
uint32_t heldRouteCommand()
{
    for (const auto& entry : kyv::platform::ProcessLauncher::list()) {
        // The parent check keeps out a route.exe started by another process, such as a test
        // running alongside.
        if (kyv::platform::ProcessLauncher::parentId(entry.pid) == static_cast<uint32_t>(::getpid()) &&
            entry.commandLine.find("route.exe ADD ") != std::string::npos)
            return entry.pid;
    }
    return 0;
}

// A disconnect while an apply is held at its first gateway route (whose
// route.exe hangs until the test ends it): the disconnect's removal waits
// for the apply, so that nothing the apply added outlives the disconnect.
[[noreturn]] void disconnectDuringAnApply()
{
    ChildChecks check;
    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "1");
    seedAdapters(check);
    std::shared_ptr<VTServer> server = VTServer::instance();
    server->lztPolicy().setRanges({"10.9.0.0/16"}, {"172.16.0.0/12"});
    int status = -1;
    // Set before the apply starts, which is then expected to run route.exe, the command that the
    // script below holds.
    runKyvsim({"route", "fault", "route-add-fails", "1"}, &status);
    check.expect(status == 0, "route fault");
    kyv::platform::StandinCommands::Script held;
    held.pattern = "*route.exe ADD *";
    held.hang = true;
    kyv::platform::StandinCommands::addScript(held);

    // Needs a thread of its own, because the call does not return until the held command is ended
    // further down.
    std::thread apply([&] { server->onVpnNotification(notifyStateChanged, VpnConnected, ""); });
    uint32_t route = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((route = heldRouteCommand()) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    check.expect(route != 0, "the apply ran route.exe");
    // Set only once the notification has returned; atomic because this thread reads it while the
    // other may write it.
    std::atomic<bool> disconnected{false};
    std::thread disconnect([&] {
        server->onVpnNotification(notifyStateChanged, VpnDisconnected, "");
        disconnected = true;
    });
    // Without this wait the next checks could pass merely because the disconnect had not begun.
    logOnceItHolds([](const std::string& log) { return holds(log, "finishDisconnecting"); });
    check.expect(!runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"}).empty(), "filters kept while the apply is held");
    check.expect(!disconnected, "the disconnect waits for the apply");
    // A pid of 0 means no command was found, and kill with 0 would signal the whole process group,
    // this child included.
    if (route != 0)
        ::kill(static_cast<pid_t>(route), SIGKILL);
    // Both calls must have returned before the final state is read; a thread left unjoined would
    // also terminate the process when destroyed.
    apply.join();
    disconnect.join();

    const std::string log = logOnceItHolds(
        [](const std::string& log) { return holds(log, "FIREWALL: Done removing ZeroTrust firewall rules"); });
    const size_t disconnecting = log.find("finishDisconnecting");
    const size_t applied = log.find("FIREWALL: Exit code is");
    // Searched from the disconnect on, so a removal logged before it does not count. The exit code
    // line marks the end of the held route.exe, and must stand before this one.
    const size_t removing = log.find("FIREWALL: Removing ZeroTrust firewall rules", disconnecting);
    check.expect(disconnecting != std::string::npos && applied != std::string::npos && removing != std::string::npos &&
                     applied < removing,
                 "the removal came after the apply's end");
    check.expect(runKyvsim({"wfp", "list", "--name", "KYV LAN ZeroTrust"}).empty(), "no filter after the disconnect");
    check.expect(hostRouteCount() == 0, "no gateway route after the disconnect");
    check.end();
}

TEST(ServerLanZeroTrustDisconnectTest, ADisconnectDuringAnApplyRemovesWhatTheApplyAdded)
{
    DeathTestRoot root;
    // The scenario never returns: it ends its process with 0 when all checks held and with 1
    // otherwise.
    EXPECT_EXIT(disconnectDuringAnApply(), ::testing::ExitedWithCode(0), "");
}

class ServerLanZeroTrustTest : public testing::TestWithParam<Stop> {
};

TEST_P(ServerLanZeroTrustTest, ConnectedEnforcesAndAStopWithdrawsForGood)
{
    DeathTestRoot root;
    EXPECT_EXIT(enforceAndStop(GetParam()), ::testing::ExitedWithCode(0), "");
}

// Both stops go through the same scenario and must leave the same end state: no filters and no
// gateway routes, even after reconnecting.
INSTANTIATE_TEST_SUITE_P(Stops, ServerLanZeroTrustTest, testing::Values(Stop::Trigger, Stop::UserPause));

} // namespace

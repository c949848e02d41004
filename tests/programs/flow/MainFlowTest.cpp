// The product's main job end to end, as ./run shows it: the flow run on the
// suite's build, on a root of its own, each step's line checked.
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "platform/sim/gateway/Gateway.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using kyv::platform::Gateway;

namespace {

// Whatever the flow left when it failed goes, whether the test passed or not.
struct FlowLeftovers {
    // The destructor does the stopping because a failed ASSERT returns from the test body at once.
    // Scope exit still runs it on that path, on a plain failure and on a pass.
    ~FlowLeftovers()
    {
        stopWhatTheRunStarted();
    }
};

// A sanitized build leaves the desktop program out of the flow: its
// pictures wait on a window that is too slow there for the agent held still
// meanwhile, and the desktop suites run it under the sanitizers themselves.
#ifdef KYV_FLOW_NO_GUI
constexpr bool kNoGui = true;
#else
// This one flag picks both the --no-gui option in flowCommand() and, through the test's desktop
// variable, the wording expected of step 7, so the command and its expected output cannot drift
// apart.
constexpr bool kNoGui = false;
#endif

// The variables are set as a prefix to the command, so they hold for that one shell command and
// not for the test process. The script's path stands in single quotes and may hold spaces, but not
// a single quote. Standard error is folded into the captured text, so that a failed run's own
// messages appear in the assertion. With kNoGui the command ends in: /../run' --no-gui 2>&1.
std::string flowCommand()
{
    // Short guards: a step that has not happened by then will not.
    return std::string("KYV_RUN_NO_BUILD=1 KYV_RUN_LIMIT=300 '") + KYV_TESTS_DIR + "/../run'" + (kNoGui ? " --no-gui" : "") + " 2>&1";
}

// Whether the desktop step can show the desktop program here (./run skips
// it, saying why, where it cannot).
bool canShowTheDesktop()
{
    // Starts as a failure, so only a status of 0 written by shellOutput counts as yes.
    int status = -1;
    // The && chain fails at the first tool that is not found. The braces group the two Python
    // tries into one link of that chain: either interpreter being able to import Xlib is enough,
    // but neither can make up for a missing tool.
    shellOutput("command -v Xvfb && command -v import && command -v convert && command -v xdotool && "
                "{ python3 -c 'import Xlib' || /usr/bin/python3 -c 'import Xlib'; } 2>&1",
                &status);
    return status == 0;
}

// KYV_RUN_OUTPUT wins whenever it is set, even to an empty string, which makes the picture paths
// relative to the current directory. Otherwise the folder is run-output next to the tests folder.
std::filesystem::path runOutput()
{
    const char* folder = std::getenv("KYV_RUN_OUTPUT");
    return folder ? std::filesystem::path(folder) : std::filesystem::path(KYV_TESTS_DIR) / ".." / "run-output";
}

// Keeps the lines that begin with digits, at most one letter from a to e, a dot and a space: "8a.
// recovery" and "10. fallbacks" stay, while indented text and other output go. A case lettered f
// would be dropped without a word here and in readmeSample() alike, so both patterns have to be
// widened together.
std::vector<std::string> stepLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, std::regex("^[0-9]+[a-e]?\\. ")))
            lines.push_back(line);
    return lines;
}

// The step lines of README's sample run: the indented block of
// "Getting started" whose lines begin with a step's number.
std::vector<std::string> readmeSample()
{
    // A README that cannot be opened gives an empty sample, not an error here. The test's
    // comparison with the run's step labels then fails.
    std::ifstream readme(std::string(KYV_TESTS_DIR) + "/../README.md");
    std::vector<std::string> sample;
    bool started = false;
    for (std::string line; std::getline(readme, line);) {
        // This check comes before started is set below, so the "Getting started" heading does not
        // end its own section; the next "## " heading does. A "### " heading is no end, as its
        // third character is not a space.
        if (line.rfind("## ", 0) == 0 && started)
            break;
        // The heading must match exactly. Reworded, or with a trailing space, it would leave the
        // sample empty.
        started = started || line == "## Getting started";
        // Four spaces are the Markdown indent of a code block. They are cut off so that each entry
        // begins with its number, as stepNumbers() needs.
        if (started && std::regex_search(line, std::regex("^    [0-9]+[a-e]?\\. ")))
            sample.push_back(line.substr(4));
    }
    return sample;
}

// Each line's step label: its number and the letter of a part's case ("8a").
std::vector<std::string> stepNumbers(const std::vector<std::string>& lines)
{
    std::vector<std::string> numbers;
    // For "8a. recovery, ..." the first dot is at index 2, which leaves "8a". Both callers pass
    // lines already filtered for a label followed by a dot, so one is always found.
    for (const std::string& line : lines)
        numbers.push_back(line.substr(0, line.find('.')));
    return numbers;
}

} // namespace

// The flow runs once, and the checks after it read its captured output or look at what it left on
// the machine. ASSERT guards what later lines build on; EXPECT is used elsewhere, so that one long
// run reports as many differences as it can.
TEST(MainFlow, ConnectsThroughTheAgentPingsTheGatewayAndLeavesNothingRunning)
{
    // Skipped before the root is made or anything is started, so there is nothing to clean up on
    // this path.
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the flow's gateway needs root and /dev/net/tun";
    SimRootGuard root;
    // Declared after root and therefore destroyed before it: the run's processes are stopped while
    // the guard of the root they run on still stands.
    FlowLeftovers leftovers;
    // Settled before the run because it chooses the pattern for step 7 and, later, whether
    // pictures are looked for. With kNoGui the tools are not probed at all.
    const bool desktop = !kNoGui && canShowTheDesktop();
    int status = -1;
    const std::string output = shellOutput(flowCommand(), &status);
    ASSERT_EQ(status, 0) << output;
    const auto lines = stepLines(output);
    // One pattern per step, in the order printed, matched by index. Neighbouring literals join
    // into one pattern, so the space at the end of a piece counts. A \\1 ties two numbers
    // together: in 8a, 8c and 8d wireguard-go must be a child of the very process just started. 8b
    // has none, because there the new pid is the core's while wireguard-go belongs to the agent.
    // "[1-3] of 3 replies" forgives two lost pings but not three, and [1-9][0-9]* refuses a count
    // of zero where [0-9]+ takes it.
    const char* expected[] = {
        "^1\\. root .* laid out, [0-9]+ files installed; back end: .*; gateway: .*",
        "^2\\. services running: KYVAgentV2 \\(pid [0-9]+\\), KYV Connect \\(pid [0-9]+\\); command socket on port [0-9]+$",
        "^3\\. enrolled with a deploy key: registration result \".*\", UDID [^ ]+; paused \\(state 7\\) until the bridge is up$",
        "^4\\. agent's bridge on port [0-9]+; core restarted, its heartbeat through the bridge; back end: GET "
        "/v2/agent/home [0-9]+ times?, each answered 200 and from the agent \\(.*Velto/Drelk.*\\)$",
        "^5\\. connected in [0-9]+\\.[0-9]{3} s: phase 2 \\(Connected\\) step [0-9]+ state 2 \\(Connected\\); WireGuard adapter KYVTramvex \\(interface "
        "[0-9]+\\), server 198\\.18\\.99\\.2 as the tenant's WireGuard document gives it; POST /v1/agent/wireguardfile "
        "[0-9]+ times?, each answered 200 and from the agent$",
        "^6\\. ping 192\\.0\\.0\\.1 through the tunnel: [1-3] of 3 replies; gateway: latest handshake .+, transfer .+ received, .+ sent$",
        desktop ? "^7\\. desktop program under Xvfb against the core, pictures in [^:]+: connected\\.png \\(header strip "
                  "[0-9]+% blue, [0-9]+% grey, state icon [0-9]+% blue\\); paused\\.png \\(.*\\); connecting\\.png "
                  "\\(.*\\); paused-30-minutes\\.png \\(.*\\); tray-menu\\.png \\([0-9]+x[0-9]+ menu, [0-9]+% text\\); core Connected "
                  "again, desktop program closed$"
                : "^7\\. desktop program skipped: (no .* here|--no-gui)$",
        "^8\\. watchdog \\(its clock x10\\): core pid [0-9]+ frozen while connected; the watchdog found it silent "
        "\\([1-9][0-9]* restarts? for silence\\), the watchdog ended it after its stop limit, and restarted its service: "
        "pid [0-9]+ connected again by itself, \"phase 2 \\(Connected\\) step [0-9]+ state 2 \\(Connected\\)\"; watchdog started again on the clock x1$",
        "^8a\\. recovery, the core killed in process: core pid [0-9]+ killed \\(kill -9\\) with wireguard-go [0-9]+ of the core; "
        "the service manager started pid ([0-9]+), Connected again by itself in [0-9]+\\.[0-9]{3} s: wireguard-go [0-9]+ \\(child of \\1\\), "
        "ping 192\\.0\\.0\\.1 through the tunnel: [1-3] of 3 replies$",
        "^8b\\. recovery, the core killed through the agent: core pid [0-9]+ killed \\(kill -9\\) with wireguard-go [0-9]+ of the agent; "
        "the service manager started pid [0-9]+, Connected again by itself in [0-9]+\\.[0-9]{3} s: wireguard-go [0-9]+ \\(child of [0-9]+\\), "
        "ping 192\\.0\\.0\\.1 through the tunnel: [1-3] of 3 replies$",
        "^8c\\. recovery, the agent killed \\(kill -9\\) while connected: the service manager started pid ([0-9]+); Connected again by "
        "itself in [0-9]+\\.[0-9]{3} s \\(front ends told state [^)]*\\): wireguard-go [0-9]+ \\(child of \\1\\), ping 192\\.0\\.0\\.1: [1-3] of "
        "3 replies; left: 1 KYVTramvex adapter \\(interface [0-9]+\\), 1 WireGuard device entry, no orphan, no route or filter on "
        "interface [0-9]+, 1 tunnel link \\(KYVTramvex\\) in [^ ]+; [0-9]+ filters$",
        "^8d\\. recovery, the agent's service stopped \\(its process ended in [0-9]+\\.[0-9]{3} s\\) and started: its process now "
        "pid ([0-9]+); Connected again by itself in [0-9]+\\.[0-9]{3} s \\(front ends told state [^)]*\\): wireguard-go [0-9]+ "
        "\\(child of \\1\\), ping 192\\.0\\.0\\.1: [1-3] of 3 replies; left: 1 KYVTramvex adapter \\(interface [0-9]+\\), 1 WireGuard "
        "device entry, no orphan, no route or filter on interface [0-9]+, 1 tunnel link \\(KYVTramvex\\) in [^ ]+; [0-9]+ filters$",
        "^8e\\. recovery, OpenVPN's management port taken: two OpenVPN connects in core pid [0-9]+ \\(agent's WireGuard adapters "
        "refused\\): the first with 198\\.19\\.37\\.[0-9]+, management on 127\\.0\\.0\\.1:6733; the second with 6733 held by another "
        "listener: the core moved to 6734 and was Connected in [0-9]+\\.[0-9]{3} s with 198\\.19\\.37\\.[0-9]+, [0-9]+ route lines? "
        "recorded \\(openvpn added [0-9]+ routes? itself, which it logs without route\\.exe here\\); back on WireGuard "
        "through the agent$",
        R"re(^9\. updater: the back end offered 5\.6\.20; a wrong MD5 refused \("MD5sums don't match", update failed )re"
        R"re(counter is now [0-9]+\), signer 'Someone Else' refused \("failed its signature check", update failed counter )re"
        R"re(is now [0-9]+\), each time "Version" (unset|5\.6\.19) and the services' paths unchanged, the installer )re"
        R"re(deleted; signed by ".+": downloaded, MD5 and signature checked, installed \(exit 0\): "Version" 5\.6\.20, )re"
        R"re(KYV Connect, KYVAgentV2 and KYV Watchdog in 5\.6\.20\\, KYV Updater in Updater\\88\\; the installer restarted )re"
        R"re(the core from c:\\Program Files\\KYV Connect\\5\.6\.20\\kyvcore\.exe \(pid [0-9]+\), which told its front )re"
        R"re(ends the update is ready, connected again \(phase 2 \(Connected\) step [0-9]+ state 2 \(Connected\)\) and names version 5\.6\.20 in its )re"
        R"re(notifications; the watchdog runs from [cC]:\\Program Files\\KYV Connect\\5\.6\.20\\kyvwatchdog\.exe and )re"
        R"re(reports 5\.6\.20, the agent runs from [cC]:\\Program Files\\KYV Connect\\5\.6\.20\\kyv_agent\.exe; )re"
        R"re(the updater (started again and checks as 5\.6\.20|that installed it runs on); the four services running$)re",
        "^10\\. fallbacks: over WireGuard [1-9][0-9]* filters; a packet to the LAN's 198\\.18\\.99\\.2 off the tunnel, UDP 53: block "
        "KYVTramvex DNS [TU][CD]Pv4 Block, TCP 445: permit; LAN ZeroTrust enforced \\(10\\.9\\.0\\.0/16 blocked\\), connected again "
        "over the core's own WireGuard with packet capture: [1-9][0-9]* filters \"KYV LAN ZeroTrust\", 10\\.9\\.3\\.4: block KYV LAN "
        "ZeroTrust, host route 198\\.18\\.99\\.2 255\\.255\\.255\\.255 [0-9.]+ if=[0-9]+; paused for 15 minutes \\(command 16\\): no "
        "filter, 10\\.9\\.3\\.4: permit, no host route to the gateway; resumed: [1-9][0-9]* filters, 10\\.9\\.3\\.4: block KYV LAN "
        "ZeroTrust, the host route again; tcpdump -r primaryadapter\\.[0-9T._-]+\\.pcap: ping 198\\.18\\.99\\.2 [1-9][0-9]* echo "
        "requests out, [1-9][0-9]* replies in; kyvadapter\\.[0-9T._-]+\\.pcap: the core's checks through the tunnel [1-9][0-9]* echo "
        "requests out, [1-9][0-9]* replies in; gateway's WireGuard peer stopped, openvpn 198\\.18\\.99\\.2:1194 \\(tunnel "
        "198\\.19\\.37\\.1\\): the core fell back to OpenVPN, its management interface reports CONNECTED with 198\\.19\\.37\\.[0-9]+, "
        "ping 198\\.19\\.37\\.1 through the tunnel: [1-3] of 3 replies; [0-9]+ filters over OpenVPN; (once the openvpn server "
        "refused the password too \\(AUTH_FAILED [0-9]+ times?\\)|with the openvpn server refusing the password \\(the core "
        "stopped its openvpn before it asked: its management interface did not answer\\)), the core fell back to IPsec: remote-access connection \"KYV Connection\" with 198\\.19\\.40\\.2, "
        "[0-9]+ filters over IPsec$",
        "^11\\. disconnected \\(state 7\\), services stopped; left: no KYVTramvex adapter, no route through it, no filter, "
        "no tunnel link in [^ ]+; [0-9]+ logs decrypted \\(core [0-9]+, agent [0-9]+, watchdog [0-9]+, updater [0-9]+"
        ".*\\), none holds one of [0-9]+ secrets$",
        "^12\\. back end and gateway removed: no namespace left$",
        "^13\\. console on a second fresh root: /deployKey exited 0 .*, its back end saw POST /v1/agent/deploy [0-9]+ "
        "times? and logged no key; /zipLogs exited 0, .*unzip -t accepts it; services and back end stopped, .*$",
    };
    // There are 18 patterns, so a step that is missing or added stops the test here. The equal
    // sizes also keep lines[i] and expected[i] within bounds in the loop.
    ASSERT_EQ(lines.size(), std::size(expected)) << output;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(expected[i]))) << lines[i];
    // README's sample of a run shows every step the run prints, in order.
    EXPECT_EQ(stepNumbers(readmeSample()), stepNumbers(lines)) << readmeSample().size() << " sample lines";
    // Nothing of the root's world is left on the machine.
    const Gateway::Names names = Gateway::names();
    const std::string namespaces = shellOutput("ip netns list");
    // Only this root's own two names are searched for, so other namespaces on the machine do not
    // fail the test.
    EXPECT_EQ(namespaces.find(names.machineNamespace), std::string::npos) << namespaces;
    EXPECT_EQ(namespaces.find(names.gatewayNamespace), std::string::npos) << namespaces;
    EXPECT_EQ(runKyvsim({"backend", "requests"}), "") << "the back end's folder is gone";
    // The desktop program's pictures, each checked by the run for its
    // tunnel card's colours, are kept (CTest names the build folder's).
    if (desktop) {
        // The same five names as in the step 7 pattern; a picture added to or renamed in the run
        // has to change in both places.
        for (const char* picture : {"connected", "paused", "connecting", "paused-30-minutes", "tray-menu"}) {
            const std::filesystem::path file = runOutput() / (std::string(picture) + ".png");
            // Fatal, because file_size below throws for a file that does not exist.
            ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
            EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
        }
        // Step 11 searched the desktop program's log too.
        const auto disconnected = std::find_if(lines.begin(), lines.end(),
                                               [](const std::string& line) { return line.rfind("11. ", 0) == 0; });
        ASSERT_NE(disconnected, lines.end());
        // The step 11 pattern has a .* after the updater's log count, so it matches with or
        // without the desktop program's logs. Only this check, made when the desktop step ran,
        // demands them.
        EXPECT_NE(disconnected->find(", desktop program "), std::string::npos) << *disconnected;
    }
    // The watchdog step put the clock back for whatever starts after.
    EXPECT_EQ(runKyvsim({"os"}).find("clock_rate=10"), std::string::npos) << runKyvsim({"os"});
}

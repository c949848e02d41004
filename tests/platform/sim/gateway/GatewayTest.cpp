// The simulated machine's gateway in real network namespaces: a device of
// the machine's reaches the gateway's tunnel address with the client key,
// and a stop leaves nothing. Skipped with a message where the machine cannot
// have one (root, /dev/net/tun, ip, wireguard-go, wg).
#include "support/GatewayGuard.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/host/MachineNamespace.h"
#include "platform/sim/gateway/Gateway.h"
#include "platform/sim/gateway/LinuxCommand.h"
#include "platform/sim/gateway/NamespaceProcesses.h"
#include "platform/wireguard/WireGuardDevice.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using kyv::platform::Gateway;
using kyv::platform::LinuxCommand;
using kyv::platform::MachineNamespace;
using kyv::platform::NamespaceProcesses;
using kyv::platform::WireGuardDevice;

namespace {

// The string members of the root's gateway.json.
std::map<std::string, std::string> gatewayFile()
{
    // A record that cannot be read gives an empty map. Tests that index a non-const copy with []
    // then get an empty string for a missing member, so they assert that a value is not empty
    // where that would matter.
    std::map<std::string, std::string> out;
    json_object* root = json_object_from_file(MachineNamespace::file().c_str());
    if (!root)
        return out;
    json_object_object_foreach(root, name, value)
    {
        // json_object_get_string would turn a number or an object into JSON text as well, so the
        // type is checked first and other members are left out.
        if (json_object_is_type(value, json_type_string))
            out[name] = json_object_get_string(value);
    }
    json_object_put(root);
    return out;
}

// Takes newlines and spaces off the end only, so that a tool's one-line output can be compared
// with a recorded value or used as a path.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Still running: present and not a zombie.
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the last ')' is the one that ends it. For "42 (a) b) Z 1" that is index 8, and index 10
    // holds the state, Z, which counts as not running.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Reads whitespace-separated numbers and stops at the first thing that is not one: "12 34" gives
// 12 and 34, and an empty text gives an empty list.
std::vector<pid_t> pidList(const std::string& text)
{
    std::vector<pid_t> out;
    std::istringstream in(text);
    for (pid_t pid; in >> pid;)
        out.push_back(pid);
    return out;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on. The do/while form makes it a single
// statement.
#define SKIP_WITHOUT_GATEWAY(guard)               \
    do {                                          \
        if (!(guard).skipReason().empty())        \
            GTEST_SKIP() << (guard).skipReason(); \
    } while (false)

} // namespace

// Builds the client's end by hand from the record: checks the record, brings up a device in the
// machine's namespace, pings through it, then looks at the result from the gateway's side and in
// the adapter, route and neighbour listings.
TEST(GatewayTest, AMachineDeviceWithTheClientKeyShakesHandsAndReachesTheTunnelAddress)
{
    // Declared before the gateway's guard, so it is destroyed after it and the root is still in
    // place when that guard goes. The other tests keep the same order.
    SimRootGuard root;
    GatewayGuard gateway;
    SKIP_WITHOUT_GATEWAY(gateway);
    ASSERT_TRUE(gateway.started()) << gateway.output();

    auto file = gatewayFile();
    EXPECT_EQ(file["endpoint"], "198.18.99.2:51820");
    EXPECT_EQ(file["clientAddress"], "192.0.0.2");
    EXPECT_EQ(file["tunnelAddress"], "192.0.0.1");
    EXPECT_EQ(file["lanAddress"], "198.18.99.1");
    EXPECT_EQ(file["machineNamespace"], Gateway::names().machineNamespace);
    EXPECT_EQ(file["gatewayNamespace"], Gateway::names().gatewayNamespace);
    // Deriving the public key from the private one proves that the two recorded keys are a pair.
    // wg reads the key from its standard input and ends its answer with a newline, which trimmed
    // removes.
    EXPECT_EQ(trimmed(LinuxCommand::run({"wg", "pubkey"}, file["clientPrivateKey"] + "\n").output), file["clientPublicKey"]);
    ASSERT_FALSE(file["gatewayPublicKey"].empty());
    struct stat info { };
    ASSERT_EQ(::stat(MachineNamespace::file().c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds the client's private key";

    const std::string config = "[Interface]\nPrivateKey = " + file["clientPrivateKey"] + "\n\n[Peer]\nPublicKey = " +
        file["gatewayPublicKey"] + "\nEndpoint = " + file["endpoint"] + "\nAllowedIPs = 192.0.0.0/29\n";
    std::string problem, ping, adapters, routes, neighbours, own;
    int pinged = -1;
    // A failed ASSERT in the callback leaves only the callback, not the test. The variables above
    // then keep their first values, and pinged, still -1, fails the check that follows.
    const bool entered = MachineNamespace::run(
        [&] {
            WireGuardDevice device;
            ASSERT_EQ(device.start("kyvtest0", false, nullptr), "");
            // Its control socket is in the machine's folder, not the test's /var/run/wireguard.
            EXPECT_TRUE(std::filesystem::exists(Gateway::names().machineWireguardFolder / "kyvtest0.sock"));
            ASSERT_EQ(LinuxCommand::run({"wg", "setconf", "kyvtest0", "/dev/stdin"}, config).status, 0);
            for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                     {"ip", "addr", "add", "192.0.0.2/32", "dev", "kyvtest0"},
                     {"ip", "link", "set", "kyvtest0", "up"},
                     {"ip", "route", "add", "192.0.0.0/29", "dev", "kyvtest0"}})
                ASSERT_EQ(LinuxCommand::run(step).status, 0) << step[1];
            // One echo: the device holds it until the handshake is through.
            ping = shellOutput("ping -c1 -W 30 192.0.0.1 2>&1", &pinged);
            // Taken before the callback ends, since these listings are to show the network as it
            // looks from within the machine's namespace.
            adapters = runKyvsim({"adapter", "list"});
            routes = runKyvsim({"route", "list"});
            neighbours = runKyvsim({"arp", "list"});
        },
        &problem);
    ASSERT_TRUE(entered) << problem;
    EXPECT_EQ(pinged, 0) << ping;

    int status = -1;
    const std::string shown = runKyvsim({"gateway", "show"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("peer: " + file["clientPublicKey"]), std::string::npos) << shown;
    // The client's configuration sets no listen port, so its port is not known beforehand and the
    // match stops at the colon.
    EXPECT_NE(shown.find("endpoint: 198.18.99.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("latest handshake: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("transfer: "), std::string::npos) << shown;

    // Inside, the machine's LAN adapter is present with its Linux address,
    // the default route goes through the gateway, whose MAC is known.
    // Described as a physical adapter is, never with the product's name,
    // which marks the product's own tunnel adapters.
    const size_t lan = adapters.find("\"Ethernet\" \"Intel(R) Ethernet Connection (7) I219-LM\"");
    ASSERT_NE(lan, std::string::npos) << adapters;
    // Only the text from the adapter's name to the end of its line is searched, so KYV in another
    // adapter's entry does not count.
    EXPECT_EQ(adapters.substr(lan, adapters.find('\n', lan) - lan).find("KYV"), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("status=1"), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("mac=02-4B-59-56-99-01"), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("    address 198.18.99.1/24\n"), std::string::npos) << adapters;
    EXPECT_NE(adapters.find("    gateway 198.18.99.2\n"), std::string::npos) << adapters;
    EXPECT_NE(routes.find("0.0.0.0 0.0.0.0 198.18.99.2 "), std::string::npos) << routes;
    EXPECT_NE(neighbours.find("198.18.99.2 02-4B-59-56-99-02 "), std::string::npos) << neighbours;
    // The test's own namespace holds none of it.
    EXPECT_NE(std::system("ip link show kyvlan0 >/dev/null 2>&1"), 0);
}

TEST(GatewayTest, StopEndsEverythingInBothNamespacesAndRemovesTheRecordsAndAStartAfterItWorks)
{
    SimRootGuard root;
    GatewayGuard gateway;
    SKIP_WITHOUT_GATEWAY(gateway);
    ASSERT_TRUE(gateway.started()) << gateway.output();
    // Names, record and process ids are copied now because the stop removes the record, and the
    // checks after it still need them.
    const Gateway::Names names = Gateway::names();
    auto file = gatewayFile();
    std::vector<pid_t> pids = pidList(file["gatewayPids"]);
    ASSERT_FALSE(pids.empty());
    // A process of the machine's that outlives whoever started it.
    std::string problem;
    // The shell prints the id of the background sleep and exits. With its output sent to
    // /dev/null, sleep does not hold the shell's output open for its 600 seconds.
    ASSERT_TRUE(MachineNamespace::run([&] { pids.push_back(std::stoi(shellOutput("sleep 600 >/dev/null 2>&1 & echo $!"))); }, &problem))
        << problem;
    // Without this check, a process that had already ended would later pass as one that the stop
    // ended.
    for (pid_t pid : pids)
        ASSERT_TRUE(running(pid)) << pid;

    // A start while started fails and changes nothing.
    int status = -1;
    const std::string again = shellOutput(GatewayGuard::command("start") + " 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(again.find("already started"), std::string::npos) << again;
    // Had the second start got as far as making keys, the recorded private key would differ from
    // the copy taken earlier.
    EXPECT_EQ(gatewayFile()["clientPrivateKey"], file["clientPrivateKey"]);

    std::string said;
    ASSERT_EQ(GatewayGuard::stop(&said), 0) << said;
    for (pid_t pid : pids)
        EXPECT_FALSE(running(pid)) << pid;
    EXPECT_FALSE(NamespaceProcesses::identity(names.machineNamespace));
    EXPECT_FALSE(NamespaceProcesses::identity(names.gatewayNamespace));
    EXPECT_FALSE(std::filesystem::exists(MachineNamespace::file()));
    EXPECT_FALSE(std::filesystem::exists(names.folder));
    EXPECT_EQ(runKyvsim({"adapter", "list"}).find("\"Ethernet\""), std::string::npos);
    EXPECT_EQ(runKyvsim({"route", "list"}), "");
    EXPECT_EQ(runKyvsim({"arp", "list"}), "");
    EXPECT_EQ(runKyvsim({"arp", "neighbours"}), "");
    runKyvsim({"gateway", "show"}, &status);
    EXPECT_EQ(status, 1);

    // Again: nothing to do. Then a new gateway with new keys.
    EXPECT_EQ(GatewayGuard::stop(&said), 0) << said;
    const std::string started = shellOutput(GatewayGuard::command("start") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << started;
    EXPECT_NE(gatewayFile()["clientPrivateKey"], file["clientPrivateKey"]);
    EXPECT_TRUE(NamespaceProcesses::identity(names.machineNamespace));
}

// Gateway::names() and the record follow the current root, so the first root's values are saved
// before the second root exists. The inner block ends the second gateway and its root, after which
// the same calls speak of the first again.
TEST(GatewayTest, TwoRootsSideBySideHaveNamespacesOfTheirOwn)
{
    SimRootGuard first;
    GatewayGuard firstGateway;
    SKIP_WITHOUT_GATEWAY(firstGateway);
    ASSERT_TRUE(firstGateway.started()) << firstGateway.output();
    const Gateway::Names firstNames = Gateway::names();
    const auto firstFile = gatewayFile();
    {
        SimRootGuard second;
        GatewayGuard secondGateway;
        ASSERT_TRUE(secondGateway.started()) << secondGateway.output();
        const Gateway::Names secondNames = Gateway::names();
        EXPECT_NE(secondNames.machineNamespace, firstNames.machineNamespace);
        EXPECT_NE(secondNames.gatewayNamespace, firstNames.gatewayNamespace);
        EXPECT_NE(gatewayFile()["gatewayPublicKey"], firstFile.at("gatewayPublicKey"));
        auto firstMachine = NamespaceProcesses::identity(firstNames.machineNamespace);
        auto secondMachine = NamespaceProcesses::identity(secondNames.machineNamespace);
        // Both identities are optional and are dereferenced next, so a missing namespace has to
        // end the test here.
        ASSERT_TRUE(firstMachine && secondMachine);
        EXPECT_NE(*firstMachine, *secondMachine);
        int status = -1;
        EXPECT_NE(runKyvsim({"gateway", "show"}, &status).find(gatewayFile()["clientPublicKey"]), std::string::npos);
    }
    // The second's stop left the first's alone.
    int status = -1;
    EXPECT_NE(runKyvsim({"gateway", "show"}, &status).find(firstFile.at("clientPublicKey")), std::string::npos);
    EXPECT_EQ(status, 0);
}

TEST(GatewayTest, AMissingToolFailsTheStartClearlyAndMakesNothing)
{
    SimRootGuard root;
    // A PATH with ip and wg but no wireguard-go.
    const auto bin = root.root() / "bin";
    std::filesystem::create_directories(bin);
    // Links only the tools the machine has; one that is not found is left out, and the start must
    // fail either way.
    for (const char* program : {"ip", "wg"}) {
        const std::string found = trimmed(shellOutput(std::string("command -v ") + program));
        if (!found.empty())
            std::filesystem::create_symlink(found, bin / program);
    }
    int status = -1;
    const std::string said = shellOutput("PATH='" + bin.string() + "' " + GatewayGuard::command("start") + " 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said.rfind("kyvsim gateway start: ", 0), 0u) << said;
    // Without root or a usable /dev/net/tun the start may give another reason first, so this
    // message is expected only where both are there.
    if (::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0) {
        EXPECT_NE(said.find("wireguard-go is not installed"), std::string::npos) << said;
    }
    EXPECT_FALSE(std::filesystem::exists(MachineNamespace::file()));
    EXPECT_FALSE(NamespaceProcesses::identity(Gateway::names().machineNamespace));
    EXPECT_FALSE(NamespaceProcesses::identity(Gateway::names().gatewayNamespace));
    EXPECT_FALSE(std::filesystem::exists(Gateway::names().folder));
}

TEST(GatewayTest, TheNamesFollowTheRootWhateverItsSpelling)
{
    SimRootGuard root;
    const Gateway::Names names = Gateway::names();
    EXPECT_EQ(names.machineNamespace.rfind("kyvm-", 0), 0u);
    // Both names start with a five-character prefix, which substr(5) drops; what remains must be
    // the same for the pair. The length of 13 checked next is the five characters of "kyvm-" and
    // eight more.
    EXPECT_EQ(names.gatewayNamespace.substr(5), names.machineNamespace.substr(5));
    EXPECT_EQ(names.machineNamespace.size(), 13u);
    const auto link = root.root().parent_path() / (root.root().filename().string() + "-link");
    std::filesystem::create_directory_symlink(root.root(), link);
    // Three ways to write the same folder: with a closing slash, with a "." component and through
    // a symbolic link. A name made from the raw text would differ for each of them.
    for (const std::string& spelling : {root.root().string() + "/", root.root().string() + "/./", link.string()}) {
        ::setenv("KYV_SIM_ROOT", spelling.c_str(), 1);
        EXPECT_EQ(Gateway::names().machineNamespace, names.machineNamespace) << spelling;
    }
    ::setenv("KYV_SIM_ROOT", root.root().string().c_str(), 1);
    // Removes the link itself and not the folder it points to, which the guard still uses.
    std::filesystem::remove(link);
    SimRootGuard other;
    EXPECT_NE(Gateway::names().machineNamespace, names.machineNamespace);
}

TEST(GatewayTest, AStartThatFailsHalfwayTakesBackWhatItMade)
{
    SimRootGuard root;
    // Asks for the prerequisites directly instead of through a GatewayGuard, because the
    // conflicting adapter must be in place before the start is tried.
    const std::string missing = Gateway::missingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    // The root has an adapter of the LAN adapter's name already.
    int status = -1;
    runKyvsim({"adapter", "add", "Ethernet", "--address", "198.18.98.1/24"}, &status);
    ASSERT_EQ(status, 0);
    const std::string said = shellOutput(GatewayGuard::command("start") + " 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("\"Ethernet\""), std::string::npos) << said;
    EXPECT_FALSE(NamespaceProcesses::identity(Gateway::names().machineNamespace));
    EXPECT_FALSE(NamespaceProcesses::identity(Gateway::names().gatewayNamespace));
    EXPECT_FALSE(std::filesystem::exists(MachineNamespace::file()));
    EXPECT_FALSE(std::filesystem::exists(Gateway::names().folder));
    EXPECT_EQ(runKyvsim({"route", "list"}), "");
    // The root's own adapter stays.
    EXPECT_NE(runKyvsim({"adapter", "list"}).find("address 198.18.98.1/24"), std::string::npos);
    GatewayGuard::stop();
}

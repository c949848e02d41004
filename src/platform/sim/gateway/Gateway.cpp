/*
 * Builds and tears down a small WireGuard network for one simulated root, by running ip, wg and
 * wireguard-go. A machine namespace and a gateway namespace are joined by a veth pair, and
 * wireguard-go runs in the gateway's. make() writes the JSON record at MachineNamespace::file()
 * last, and the other operations take that file as the sign of a started gateway. Names are
 * derived from the root's path, so stopLocked() can clean up without the record. start(), stop()
 * and stopWireguard() hold RootLock while they work; show() only reads and takes no lock.
 */
#include "platform/sim/gateway/Gateway.h"

#include "platform/host/MachineNamespace.h"
#include "platform/host/SimRoot.h"
#include "platform/sim/gateway/LanAdapter.h"
#include "platform/sim/gateway/LinuxCommand.h"
#include "platform/sim/gateway/NamespaceProcesses.h"

#include <json-c/json.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLanNetwork = "/24";
constexpr const char* kGatewayLanAddress = "198.18.99.2";
constexpr const char* kTunnelNetwork = "192.0.0.0/29";
constexpr const char* kListenPort = "51820";
// The veth ends' Linux form of the adapter's and the gateway's MAC.
constexpr const char* kLanMac = "02:4b:59:56:99:01";
constexpr const char* kGatewayLanMac = "02:4b:59:56:99:02";
// Bounds the wait for processes to end, both in stopLocked() and between SIGTERM and SIGKILL in
// stopWireguard().
constexpr auto kStopGrace = std::chrono::seconds(10);

std::string trimmed(std::string text)
{
    // wg ends its output with a newline, which must not get into the configuration or the record
    // along with a key.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Empty when `ip ARGS` succeeded, else what it said.
std::string ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    LinuxCommand::Result result = LinuxCommand::run(argv);
    if (result.status == 0)
        return {};
    // The message repeats the whole command, such as "ip -n NAME link set lo up: " and then its
    // output, so a failed step can be told from its neighbours.
    std::string command;
    for (const auto& arg : argv)
        command += (command.empty() ? "" : " ") + arg;
    return command + ": " + trimmed(result.output);
}

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

KeyPair newKeyPair()
{
    KeyPair pair;
    LinuxCommand::Result made = LinuxCommand::run({"wg", "genkey"});
    pair.privateKey = trimmed(made.output);
    if (made.status != 0 || pair.privateKey.empty())
        throw std::runtime_error("wg genkey: " + made.output);
    // The private key goes in through standard input, which keeps it out of the argument list that
    // other processes can read.
    LinuxCommand::Result derived = LinuxCommand::run({"wg", "pubkey"}, pair.privateKey + "\n");
    pair.publicKey = trimmed(derived.output);
    if (derived.status != 0 || pair.publicKey.empty())
        throw std::runtime_error("wg pubkey: " + derived.output);
    return pair;
}

MachineNamespace::Place gatewayPlace(const Gateway::Names& names)
{
    return {names.gatewayNamespace, names.gatewayWireguardFolder.string()};
}

void makeFolder(const fs::path& folder)
{
    fs::create_directories(folder);
    // Replacing the mode matters for a folder that already exists, since create_directories()
    // leaves its permissions as they are.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Owner-only, whole or not at all: it holds the client's private key.
void writeFile(const fs::path& path, const std::string& text)
{
    // The temporary file lies beside the target, so the rename stays within one file system and
    // swaps the file in atomically.
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    // With the old name unlinked, O_EXCL ensures that a new file is made: the 0600 mode applies
    // only on creation, and an existing file or link is not written through.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary.string());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The order of the tests counts: close() runs in any case, and the rename only after a
    // complete write and a clean close. A short write is treated as a failure, and the earlier
    // record then stays in place.
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string describe(const Gateway::Names& names, const KeyPair& gateway, const KeyPair& client, const std::string& pids)
{
    json_object* root = json_object_new_object();
    auto add = [&](const char* name, const std::string& value) {
        // The root object takes ownership of each string, so releasing the root frees them all.
        json_object_object_add(root, name, json_object_new_string(value.c_str()));
    };
    add("machineNamespace", names.machineNamespace);
    add("gatewayNamespace", names.gatewayNamespace);
    add("endpoint", Gateway::kEndpoint);
    add("gatewayPublicKey", gateway.publicKey);
    add("clientPrivateKey", client.privateKey);
    add("clientPublicKey", client.publicKey);
    add("clientAddress", Gateway::kClientAddress);
    add("tunnelAddress", Gateway::kTunnelAddress);
    add("tunnelNetwork", kTunnelNetwork);
    add("lanAddress", LanAdapter::kAddress);
    add("lanInterface", Gateway::kLanInterface);
    add("gatewayLanAddress", kGatewayLanAddress);
    add("gatewayInterface", Gateway::kTunnelInterface);
    add("gatewayPids", pids);
    add("folder", names.folder.string());
    add("machineWireguardFolder", names.machineWireguardFolder.string());
    add("gatewayWireguardFolder", names.gatewayWireguardFolder.string());
    // The returned characters belong to the root object, so they are copied into the string before
    // json_object_put() frees them.
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

// Held while a start or a stop works, so that two of one root never
// undo each other's namespaces: a lock on the root's host folder, which
// leaves no file behind.
class RootLock {
public:
    RootLock()
    {
        // A failure here is not reported on its own; it shows when the open below fails.
        std::error_code ec;
        fs::create_directories(SimRoot::hostDir(), ec);
        // A flock lasts as long as any descriptor of the same open does. Without O_CLOEXEC the
        // wireguard-go daemon would inherit this one and keep the lock after start() returns.
        m_fd = ::open(SimRoot::hostDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + SimRoot::hostDir().string());
        // Waits for as long as another start or stop holds the lock; a signal only restarts the
        // wait.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~RootLock() { ::close(m_fd); }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int m_fd = -1;
};

// Declared ahead for start(), which undoes a failed make() while it holds the lock. The caller
// must hold RootLock; calling stop() instead would open the folder a second time and wait for its
// own lock forever.
std::string stopLocked();

// Makes everything; throws std::runtime_error with what failed.
void make(const Gateway::Names& names)
{
    makeFolder(names.folder);
    makeFolder(names.machineWireguardFolder);
    makeFolder(names.gatewayWireguardFolder);
    const std::string& machine = names.machineNamespace;
    const std::string& gateway = names.gatewayNamespace;
    const std::string lan = std::string(LanAdapter::kAddress) + kLanNetwork;
    const std::string gatewayLan = std::string(kGatewayLanAddress) + kLanNetwork;
    // The pair is made straight into the two namespaces, so its names never
    // meet those of another root in the machine's own namespace.
    const std::vector<std::vector<std::string>> steps{
        {"netns", "add", machine},
        {"netns", "add", gateway},
        {"link", "add", Gateway::kLanInterface, "netns", machine, "type", "veth", "peer", "name", Gateway::kGatewayLanInterface, "netns", gateway},
        {"-n", machine, "link", "set", Gateway::kLanInterface, "address", kLanMac},
        {"-n", gateway, "link", "set", Gateway::kGatewayLanInterface, "address", kGatewayLanMac},
        {"-n", machine, "addr", "add", lan, "dev", Gateway::kLanInterface},
        {"-n", gateway, "addr", "add", gatewayLan, "dev", Gateway::kGatewayLanInterface},
        {"-n", machine, "link", "set", "lo", "up"},
        {"-n", gateway, "link", "set", "lo", "up"},
        {"-n", machine, "link", "set", Gateway::kLanInterface, "up"},
        {"-n", gateway, "link", "set", Gateway::kGatewayLanInterface, "up"},
        {"-n", machine, "route", "add", "default", "via", kGatewayLanAddress, "dev", Gateway::kLanInterface},
    };
    // The order is part of the set-up: the namespaces must exist before the veth pair is put into
    // them, and the LAN link needs its address and must be up before the default route through it
    // is accepted. The first failure ends the run, and start() then removes what was made.
    for (const auto& step : steps) {
        if (std::string failed = ip(step); !failed.empty())
            throw std::runtime_error(failed);
    }

    const KeyPair gatewayKeys = newKeyPair();
    const KeyPair clientKeys = newKeyPair();
    std::string failed;
    std::string problem;
    // Two kinds of failure are kept apart: `problem` says why the namespace could not be entered,
    // `failed` what went wrong in the lambda once inside.
    const bool entered = MachineNamespace::run(
        gatewayPlace(names),
        [&] {
            const std::string log = (names.folder / "wireguard-go.log").string();
            // wireguard-go's first process ends once its control socket listens
            // and its daemon runs.
            if (LinuxCommand::runDaemon({"env", "LOG_LEVEL=verbose", "wireguard-go", Gateway::kTunnelInterface}, log) != 0) {
                failed = "wireguard-go " + std::string(Gateway::kTunnelInterface) + " did not start (see " + log + ")";
                return;
            }
            // The peer has no endpoint, since the gateway learns it from the client's handshake.
            // The /32 limits the client to its one tunnel address. The text reaches wg through
            // standard input, so the gateway's private key is not written to a file.
            const std::string config = "[Interface]\nPrivateKey = " + gatewayKeys.privateKey + "\nListenPort = " +
                kListenPort + "\n\n[Peer]\nPublicKey = " + clientKeys.publicKey + "\nAllowedIPs = " +
                Gateway::kClientAddress + "/32\n";
            LinuxCommand::Result set = LinuxCommand::run({"wg", "setconf", Gateway::kTunnelInterface, "/dev/stdin"}, config);
            if (set.status != 0)
                failed = "wg setconf " + std::string(Gateway::kTunnelInterface) + ": " + trimmed(set.output);
        },
        &problem);
    if (!entered)
        throw std::runtime_error(problem);
    if (!failed.empty())
        throw std::runtime_error(failed);
    // wg setconf does not set addresses or link state, so ip does it, and only now that
    // wireguard-go has made the device.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"-n", gateway, "addr", "add", std::string(Gateway::kTunnelAddress) + "/29", "dev", Gateway::kTunnelInterface},
             {"-n", gateway, "link", "set", Gateway::kTunnelInterface, "up"}}) {
        if (std::string failedStep = ip(step); !failedStep.empty())
            throw std::runtime_error(failedStep);
    }

    // Taken after the daemon has started, as a list split by spaces such as "412 415", which
    // stopWireguard() parses again.
    std::string pids;
    if (auto identity = NamespaceProcesses::identity(gateway)) {
        for (pid_t pid : NamespaceProcesses::of(*identity))
            pids += (pids.empty() ? "" : " ") + std::to_string(pid);
    }
    // Recorded from inside, where the adapter's Linux side is.
    if (!MachineNamespace::run(
            {machine, names.machineWireguardFolder.string()}, [] { LanAdapter::record(); }, &problem))
        throw std::runtime_error(problem);
    // Written last, because its presence makes start() refuse and lets show() and stopWireguard()
    // go on; a make() that failed earlier leaves no record that claims a running gateway.
    writeFile(MachineNamespace::file(), describe(names, gatewayKeys, clientKeys, pids));
}

} // namespace

Gateway::Names Gateway::names()
{
    // FNV-1a of the root's path, in one spelling whatever KYV_SIM_ROOT's
    // was (links, a trailing separator): one pair of names per root.
    std::error_code ec;
    // The weak form also resolves a path whose last parts do not exist yet.
    fs::path root = fs::weakly_canonical(SimRoot::path(), ec);
    if (ec)
        root = SimRoot::path();
    // "/srv/root/" has an empty file name and becomes "/srv/root", so both spellings hash alike;
    // "/" has no relative part and stays.
    if (!root.has_filename() && root.has_relative_path())
        root = root.parent_path();
    uint32_t hash = 2166136261u;
    for (unsigned char c : root.string())
        hash = (hash ^ c) * 16777619u;
    // Eight hex digits and the terminating null: a hash of 42 gives "0000002a" and the namespace
    // kyvm-0000002a. The zero padding keeps the length constant.
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", hash);
    Names names;
    names.machineNamespace = std::string("kyvm-") + suffix;
    names.gatewayNamespace = std::string("kyvg-") + suffix;
    names.folder = SimRoot::hostDir() / "gateway";
    names.machineWireguardFolder = names.folder / "machine-wireguard";
    names.gatewayWireguardFolder = names.folder / "gateway-wireguard";
    return names;
}

std::string Gateway::missingPrerequisite()
{
    // The first unmet need is returned as the message; an empty string means that start() may go
    // on.
    if (::geteuid() != 0)
        return "the gateway needs root (network namespaces)";
    if (::access("/proc/self/ns/net", F_OK) != 0)
        return "network namespaces are not available";
    // wireguard-go runs in user space and creates its interface through this device.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "/dev/net/tun is not available";
    return LinuxCommand::firstMissing({"ip", "wireguard-go", "wg"});
}

std::string Gateway::start()
{
    if (std::string missing = missingPrerequisite(); !missing.empty())
        return missing;
    // An optional lets a failure to lock be caught here while the lock itself lives until the
    // function returns, through the undoing of a failed make() as well.
    std::optional<RootLock> lock;
    try {
        lock.emplace();
    } catch (const std::exception& e) {
        return e.what();
    }
    const Names names = Gateway::names();
    std::error_code ec;
    // Must be tested under the lock, or two starts at once could both find no record and build the
    // same namespaces.
    if (fs::exists(MachineNamespace::file(), ec))
        return "the gateway is already started; `kyvsim gateway stop` ends it";
    // Namespaces without a record are what an interrupted start leaves. Returning here, ahead of
    // the try block, leaves them untouched until a stop is asked for.
    for (const auto& name : {names.machineNamespace, names.gatewayNamespace}) {
        if (NamespaceProcesses::identity(name))
            return "the namespace " + name + " is left from an earlier gateway of this root; `kyvsim gateway stop` removes it";
    }
    try {
        make(names);
        return {};
    } catch (const std::exception& e) {
        // The caller gets the error that stopped make(), not what stopLocked() says about the
        // undoing.
        const std::string problem = e.what();
        stopLocked();
        return problem;
    }
}

std::string Gateway::stop()
{
    try {
        RootLock lock;
        return stopLocked();
    } catch (const std::exception& e) {
        return e.what();
    }
}

namespace {

std::string stopLocked()
{
    const Gateway::Names names = Gateway::names();
    // Problems are collected rather than returned at once, so one failed step does not keep the
    // later ones from cleaning up.
    std::vector<std::string> problems;
    // The names go first, so nothing enters any more, then whatever still
    // runs inside; the namespaces and the veth pair end with their last
    // process. Each is held open meanwhile, so that its identity cannot pass
    // to a namespace made elsewhere whose processes would then be ended.
    struct Present {
        std::string name;
        ino_t identity;
        int held;
    };
    std::vector<Present> present;
    for (const auto& name : {names.machineNamespace, names.gatewayNamespace}) {
        const int held = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info { };
        // A name that cannot be opened is skipped, which lets a stop work on a root where only one
        // namespace, or neither, was made.
        if (held < 0)
            continue;
        if (::fstat(held, &info) != 0) {
            ::close(held);
            continue;
        }
        // The inode number of the namespace file identifies the namespace, and still does once its
        // name is deleted.
        present.push_back({name, info.st_ino, held});
        if (std::string failed = ip({"netns", "delete", name}); !failed.empty())
            problems.push_back(failed);
    }
    // Runs only after the loop above has dealt with both names, and closes each descriptor only
    // when its processes have been handled.
    for (const auto& namespaceHeld : present) {
        if (!NamespaceProcesses::end(namespaceHeld.identity, kStopGrace))
            problems.push_back("processes still run in " + namespaceHeld.name);
        ::close(namespaceHeld.held);
    }
    try {
        LanAdapter::remove();
    } catch (const std::exception& e) {
        problems.push_back(std::string("the LAN adapter's records: ") + e.what());
    }
    std::error_code ec;
    // A file that is already absent is not an error for this call, so stopping twice reports
    // nothing here.
    fs::remove(MachineNamespace::file(), ec);
    if (ec)
        problems.push_back("cannot remove " + MachineNamespace::file().string() + ": " + ec.message());
    // Comes after the processes have been ended, as wireguard-go's log and the WireGuard folders
    // lie in it.
    fs::remove_all(names.folder, ec);
    if (ec)
        problems.push_back("cannot remove " + names.folder.string() + ": " + ec.message());
    std::string out;
    for (const auto& problem : problems)
        out += (out.empty() ? "" : "; ") + problem;
    return out;
}

} // namespace

bool Gateway::show(std::string& output)
{
    const Names names = Gateway::names();
    std::error_code ec;
    // The record alone is not enough: it can outlast the namespaces, as after a reboot.
    if (!fs::exists(MachineNamespace::file(), ec) || !NamespaceProcesses::identity(names.gatewayNamespace)) {
        output = "the gateway is not started";
        return false;
    }
    LinuxCommand::Result shown;
    std::string problem;
    if (!MachineNamespace::run(
            gatewayPlace(names), [&] { shown = LinuxCommand::run({"wg", "show", kTunnelInterface}); }, &problem)) {
        output = problem;
        return false;
    }
    // When wg itself fails, its own message is passed on as the output and the result is false.
    output = shown.output;
    return shown.status == 0;
}

std::string Gateway::stopWireguard()
{
    // Ends only the WireGuard side. The namespaces, the LAN link and the record stay, so start()
    // keeps refusing until stop() has run.
    try {
        RootLock lock;
        const Names names = Gateway::names();
        const std::optional<ino_t> identity = NamespaceProcesses::identity(names.gatewayNamespace);
        std::error_code ec;
        if (!fs::exists(MachineNamespace::file(), ec) || !identity)
            return "the gateway is not started";
        json_object* root = json_object_from_file(MachineNamespace::file().c_str());
        json_object* member = nullptr;
        // An unreadable record or a missing member gives an empty list; no process is then
        // signalled, and only the device is removed below. The text is copied before the root
        // object is released.
        const std::string pids = root && json_object_object_get_ex(root, "gatewayPids", &member) ? json_object_get_string(member) : "";
        json_object_put(root);
        // Only the processes recorded at the start that still run in the
        // gateway's namespace: a number passed on to another process is left alone.
        const std::vector<pid_t> running = NamespaceProcesses::of(*identity);
        std::vector<pid_t> ours;
        for (size_t at = 0; at < pids.size();) {
            // With "412 415" the first pass takes 0 to 3 and moves on to 4; the second finds no
            // space, so min() turns npos into the length 7, and the step to 8 ends the loop.
            const size_t end = std::min(pids.find(' ', at), pids.size());
            const pid_t pid = static_cast<pid_t>(std::atol(pids.substr(at, end - at).c_str()));
            if (std::find(running.begin(), running.end(), pid) != running.end())
                ours.push_back(pid);
            at = end + 1;
        }
        for (pid_t pid : ours)
            ::kill(pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + kStopGrace;
        // Looks the numbers up among the namespace's processes each time, so one reused elsewhere
        // counts as gone.
        auto anyLeft = [&] {
            const std::vector<pid_t> now = NamespaceProcesses::of(*identity);
            return std::any_of(ours.begin(), ours.end(), [&](pid_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
        };
        // Polls every 20 ms and leaves early once all have ended; the steady clock keeps the limit
        // unaffected by changes of the system time.
        while (anyLeft() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Read again after the wait, so that SIGKILL goes only to those still listed in the
        // namespace.
        const std::vector<pid_t> left = NamespaceProcesses::of(*identity);
        for (pid_t pid : ours)
            if (std::find(left.begin(), left.end(), pid) != left.end())
                ::kill(pid, SIGKILL);
        // A device wireguard-go left behind goes too.
        if (LinuxCommand::run({"ip", "-n", names.gatewayNamespace, "link", "show", kTunnelInterface}).status == 0) {
            if (std::string failed = ip({"-n", names.gatewayNamespace, "link", "del", kTunnelInterface}); !failed.empty())
                return failed;
        }
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace kyv::platform

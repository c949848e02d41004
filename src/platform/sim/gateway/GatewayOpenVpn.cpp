/*
 * Runs an openvpn server inside the gateway's network namespace and keeps its files in one folder,
 * whose existence marks the server as started. A start makes certificates, a password, a check
 * script and a configuration there, launches the daemon, waits for its log to report success, adds
 * the tunnel address to loopback and writes the JSON record last. Start, refuse and stop each hold
 * a lock on the parent gateway folder while they change things. Helpers report failure by
 * throwing, and the public methods turn that into a returned text, where empty means success.
 */
#include "platform/sim/gateway/GatewayOpenVpn.h"

#include "platform/host/MachineNamespace.h"
#include "platform/sim/gateway/Gateway.h"
#include "platform/sim/gateway/LinuxCommand.h"

#include <json-c/json.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;

// Must agree with the host part of Gateway::kEndpoint and with LanAdapter::kGateway, since the
// server binds to it and clients are sent to it.
constexpr const char* kGatewayLanAddress = "198.18.99.2";
// Guards only: the server serves within a second or two.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Time given to SIGTERM before endServer turns to SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(10);

// A file that is missing or cannot be opened reads as empty text, which the callers below take as
// "not there yet" or "gone".
std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owner-only, whole or not at all.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
{
    // The temporary lies in the same folder, so the rename replaces the target in one step and a
    // reader meets the old text or the new, not a part. A leftover from an interrupted write is
    // unlinked first, because O_EXCL would refuse it.
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary.string());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() comes first in the condition, so the descriptor is released even when the write fell
    // short.
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, mode, fs::perm_options::replace);
}

// Gives 32 hex digits from 16 random bytes; a byte of 10 becomes "0a". With no quotes, blanks or
// newlines, the text fits on one line of the expected file.
std::string freshPassword()
{
    unsigned char bytes[16];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        throw std::runtime_error("cannot read /dev/urandom");
    std::string text;
    char hex[3];
    for (unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

// Turns a non-zero exit into an exception carrying the subcommand, such as "req", and what openssl
// printed, so makeCertificates can list its steps without checks.
void openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const LinuxCommand::Result result = LinuxCommand::run(argv);
    if (result.status != 0)
        throw std::runtime_error("openssl " + args[0] + ": " + result.output);
}

// Order matters: the CA key and certificate must exist before the last step signs the server's
// request with them.
void makeCertificates(const fs::path& dir)
{
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Puts the key options right after the subcommand, so {"req", "-x509", ...} becomes {"req",
    // "-newkey", "ec", ..., "-x509", ...}. -nodes leaves the keys unencrypted, so no passphrase is
    // asked for.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, key.begin(), key.end());
        return args;
    };
    // Extensions for the server certificate, handed over at signing through -extfile. serverAuth
    // is what a client looks for when it insists on a server's certificate.
    writeFile(dir / "server.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
    openssl(with({"req", "-x509", "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.crt").string(), "-days", "2",
                  "-subj", "/CN=kyv-gateway-ca"}));
    openssl(with({"req", "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
                  "/CN=kyv-gateway"}));
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.crt").string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.crt").string(), "-days", "2", "-extfile",
             (dir / "server.ext").string()});
}

// Writes three files that depend on each other: the configuration names the script, and the script
// reads the expected file by absolute path.
void writeServerFiles(const fs::path& dir, const std::string& password)
{
    const std::string d = dir.string();
    writeFile(dir / "expected", std::string(GatewayOpenVpn::kUser) + "\n" + password + "\n");
    writeFile(dir / "verify.sh",
              "#!/bin/sh\n"
              "[ \"$(sed -n 1p \"$1\")\" = \"$(sed -n 1p '" +
                  d + "/expected')\" ] && [ \"$(sed -n 2p \"$1\")\" = \"$(sed -n 2p '" + d + "/expected')\" ]\n");
    // Clients show no certificate, so the user name stands in as their common name. "dh none" fits
    // the elliptic curve keys, and script-security 2 is needed before openvpn will call the
    // script. The log and pid paths are the ones waitUntilServing and recordedPid read.
    writeFile(dir / "server.conf",
              "dev tun\nproto udp\nlocal " + std::string(kGatewayLanAddress) + "\nport " +
                  std::to_string(GatewayOpenVpn::kPort) +
                  "\ntopology subnet\nserver 198.19.37.0 255.255.255.0\n"
                  "ca " +
                  d + "/ca.crt\ncert " + d + "/server.crt\nkey " + d +
                  "/server.key\ndh none\nverify-client-cert none\nusername-as-common-name\n"
                  // Through the shell: the root's folder may not allow running files.
                  "script-security 2\nauth-user-pass-verify \"/bin/sh " +
                  d + "/verify.sh\" via-file\nkeepalive 10 60\nverb 3\n"
                      // The gateway's tunnel address, which clients ping to check the tunnel.
                      "push \"route " +
                  Gateway::kTunnelAddress + " 255.255.255.255\"\nlog " + d + "/server.log\nwritepid " + d +
                  "/openvpn.pid\n");
}

// Returns 0 when the pid file is absent, empty or not a number; isOurServer and waitUntilServing
// both treat 0 as no process.
pid_t recordedPid(const fs::path& dir)
{
    const std::string text = readAll(dir / "openvpn.pid");
    try {
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    } catch (const std::exception&) {
        return 0;
    }
}

// Only the server this folder started: a pid passed on to another program
// is left alone.
bool isOurServer(pid_t pid, const fs::path& dir)
{
    if (pid <= 0)
        return false;
    // The kernel separates the arguments with NUL bytes. The full path of server.conf among them
    // ties the process to this folder.
    std::string cmdline = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline)
        if (c == '\0')
            c = ' ';
    return cmdline.find((dir / "server.conf").string()) != std::string::npos;
}

// A zombie counts as ended: it keeps its /proc entry until its parent reaps it, and waiting for
// that could take forever.
bool ended(pid_t pid)
{
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    return status.empty() || status.find("State:\tZ") != std::string::npos;
}

// True means that no server of this folder runs any more, also when there was none to begin with.
bool endServer(pid_t pid, const fs::path& dir)
{
    if (!isOurServer(pid, dir))
        return true;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kStopGrace;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL takes a moment to show in /proc, so this polls up to 250 times 20 ms, about 5
    // seconds, before giving the final answer.
    for (int i = 0; i < 250 && !ended(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended(pid);
}

std::string record(const fs::path& dir, const std::string& password, pid_t pid)
{
    json_object* root = json_object_new_object();
    json_object_object_add(root, "ca", json_object_new_string(readAll(dir / "ca.crt").c_str()));
    json_object_object_add(root, "user", json_object_new_string(GatewayOpenVpn::kUser));
    json_object_object_add(root, "password", json_object_new_string(password.c_str()));
    json_object_object_add(root, "server", json_object_new_string((std::string(kGatewayLanAddress) + ":" + std::to_string(GatewayOpenVpn::kPort)).c_str()));
    json_object_object_add(root, "tunnelAddress", json_object_new_string(GatewayOpenVpn::kServerTunnelAddress));
    json_object_object_add(root, "pid", json_object_new_int(pid));
    // The returned characters belong to root, so they are copied into text before json_object_put
    // frees the whole tree. Unescaped slashes keep the certificate's base64 readable.
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

// Serves when its log says so; throws when it ended or never did.
void waitUntilServing(const fs::path& dir)
{
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        const std::string log = readAll(dir / "server.log");
        if (log.find("Initialization Sequence Completed") != std::string::npos)
            return;
        // A pid of 0 means the pid file is not written yet, so the wait goes on; only a known pid
        // that has ended cuts it short.
        const pid_t pid = recordedPid(dir);
        // The message carries the last 2000 characters of the log: with 5000 it starts at 3000,
        // with fewer it holds the whole log.
        if ((pid > 0 && ended(pid)) || std::chrono::steady_clock::now() > end)
            throw std::runtime_error("openvpn did not start serving: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Held while a start or a stop works: a lock on the gateway's folder.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
    {
        // O_CLOEXEC matters here: an flock belongs to the open file, so a daemon that inherited
        // the descriptor would keep the lock after start returned.
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("the gateway is not started (no " + folder.string() + ")");
        // A signal can interrupt the wait for another holder, in which case it is tried again.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~FolderLock() { ::close(m_fd); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd = -1;
};

// The caller must hold the FolderLock. It also cleans up a start that failed halfway, so each step
// copes with things that were never made.
std::string stopLocked()
{
    const fs::path dir = GatewayOpenVpn::folder();
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return {};
    // The folder stays when the server will not end, so that a later stop still finds the pid.
    if (!endServer(recordedPid(dir), dir))
        return "openvpn (pid " + std::to_string(recordedPid(dir)) + ") still runs";
    // The result is ignored, since the address is absent when start failed before adding it.
    LinuxCommand::run({"ip", "-n", Gateway::names().gatewayNamespace, "addr", "del", std::string(Gateway::kTunnelAddress) + "/32",
                       "dev", "lo"});
    fs::remove_all(dir, ec);
    return ec ? "cannot remove " + dir.string() + ": " + ec.message() : std::string();
}

} // namespace

fs::path GatewayOpenVpn::folder()
{
    return Gateway::names().folder / "openvpn";
}

fs::path GatewayOpenVpn::file()
{
    return folder() / "openvpn.json";
}

// The gateway's own needs are reported ahead of openvpn and openssl.
std::string GatewayOpenVpn::missingPrerequisite()
{
    if (std::string missing = Gateway::missingPrerequisite(); !missing.empty())
        return missing;
    return LinuxCommand::firstMissing({"openvpn", "openssl"});
}

std::string GatewayOpenVpn::start()
{
    if (std::string missing = missingPrerequisite(); !missing.empty())
        return missing;
    const Gateway::Names names = Gateway::names();
    std::error_code ec;
    if (!fs::exists(MachineNamespace::file(), ec))
        return "the gateway is not started; `kyvsim gateway start` makes it";
    try {
        FolderLock lock(names.folder);
        const fs::path dir = folder();
        if (fs::exists(dir, ec))
            return "the gateway's openvpn is already started; `kyvsim gateway openvpn stop` ends it";
        try {
            fs::create_directories(dir);
            // Closed to others before any key or password is put in it.
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
            makeCertificates(dir);
            const std::string password = freshPassword();
            writeServerFiles(dir, password);
            int status = -1;
            std::string problem;
            // The server has to start in the gateway's namespace, where its LAN address exists.
            // The exit status comes back through the captured variable.
            if (!MachineNamespace::run(
                    {names.gatewayNamespace, names.gatewayWireguardFolder.string()},
                    [&] {
                        status = LinuxCommand::runDaemon({"openvpn", "--config", (dir / "server.conf").string(), "--daemon"},
                                                         (dir / "openvpn.out").string());
                    },
                    &problem))
                throw std::runtime_error(problem);
            if (status != 0)
                throw std::runtime_error("openvpn did not start (exit " + std::to_string(status) + "): " +
                                         readAll(dir / "openvpn.out") + readAll(dir / "server.log"));
            waitUntilServing(dir);
            // It answers on the gateway's tunnel address whichever tunnel
            // carries the packet.
            const LinuxCommand::Result added = LinuxCommand::run(
                {"ip", "-n", names.gatewayNamespace, "addr", "add", std::string(Gateway::kTunnelAddress) + "/32", "dev", "lo"});
            if (added.status != 0)
                throw std::runtime_error("ip addr add " + std::string(Gateway::kTunnelAddress) + "/32 dev lo: " + added.output);
            // Written last, so refuse, which looks for this file, accepts only a start that went
            // all the way.
            writeFile(file(), record(dir, password, recordedPid(dir)));
            return {};
        } catch (const std::exception& e) {
            const std::string problem = e.what();
            // Calls stopLocked and not stop, which would open the folder again and wait for the
            // lock already held here.
            stopLocked();
            return problem;
        }
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string GatewayOpenVpn::refuse()
{
    try {
        FolderLock lock(Gateway::names().folder);
        std::error_code ec;
        if (!fs::exists(file(), ec))
            return "the gateway's openvpn is not started; `kyvsim gateway openvpn start` starts it";
        // Needs no restart or signal, because verify.sh reads this file at each login.
        writeFile(folder() / "expected", std::string(kUser) + "\n" + freshPassword() + "\n");
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string GatewayOpenVpn::stop()
{
    std::error_code ec;
    // Checked before locking, because FolderLock throws when the folder is missing, while a stop
    // with nothing to stop must succeed.
    if (!fs::exists(Gateway::names().folder, ec))
        return {};
    try {
        FolderLock lock(Gateway::names().folder);
        return stopLocked();
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace kyv::platform

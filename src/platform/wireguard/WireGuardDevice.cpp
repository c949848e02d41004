#include "platform/wireguard/WireGuardDevice.h"

#include "platform/processes/ProcessLauncher.h"

#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <queue>
#include <string_view>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kyv::platform {
namespace {

constexpr const char* kSocketFolder = "/var/run/wireguard";
// Where wireguard-go finds the control socket it is handed.
constexpr int kUapiFd = 3;

// What the child says before it runs wireguard-go: the error that stopped
// it, or (error 0) the control socket's file, so that only this device's
// own socket is ever removed.
struct ChildReport {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// What the child needs, all made before the fork: after it only system calls.
struct SpawnRequest {
    std::string program;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int output = -1;
    // Above the control socket's number, so that handing that over keeps it.
    int report = -1;
    sockaddr_un address{};
    // The caller's thread's namespaces: a device is made where its creator is.
    int netns = -1;
    int mntns = -1;
    std::promise<pid_t> started;
};

[[noreturn]] void fail(const SpawnRequest& request, int error, ChildReport report = {})
{
    report.error = error;
    [[maybe_unused]] const ssize_t written = ::write(request.report, &report, sizeof report);
    ::_exit(127);
}

// The control socket, made as wireguard-go makes its own (only root may
// connect; a socket nobody listens on any more is a dead device's and is
// replaced), but listening before wireguard-go runs: a connection made
// once the program started waits for it, and its answer says the device
// is there. Returns the socket; fails the child otherwise.
int listenForDevice(const SpawnRequest& request, ChildReport& report)
{
    if (::mkdir(kSocketFolder, 0755) != 0 && errno != EEXIST)
        fail(request, errno);
    const mode_t mask = ::umask(077);
    const auto* address = reinterpret_cast<const sockaddr*>(&request.address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(request, errno);
    if (::bind(fd, address, sizeof request.address) != 0) {
        if (errno != EADDRINUSE)
            fail(request, errno);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0)
            fail(request, errno);
        if (::connect(probe, address, sizeof request.address) == 0 || errno == EAGAIN)
            fail(request, EADDRINUSE);
        if ((::unlink(request.address.sun_path) != 0 && errno != ENOENT) ||
            ::bind(fd, address, sizeof request.address) != 0)
            fail(request, errno);
    }
    struct stat file {
    };
    if (::lstat(request.address.sun_path, &file) != 0)
        fail(request, errno);
    report.device = file.st_dev;
    report.inode = file.st_ino;
    if (::listen(fd, SOMAXCONN) != 0)
        fail(request, errno, report);
    ::umask(mask);
    return fd;
}

[[noreturn]] void runChild(SpawnRequest& request, pid_t parent)
{
    // Tied to the spawning thread, which lives as long as the process: the
    // device ends with its creator, however that ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        fail(request, ESRCH);
    struct stat given {
    }, own{};
    if (::fstat(request.netns, &given) == 0 && ::stat("/proc/self/ns/net", &own) == 0 &&
        (given.st_ino != own.st_ino || given.st_dev != own.st_dev) && ::setns(request.netns, CLONE_NEWNET) != 0)
        fail(request, errno);
    if (::fstat(request.mntns, &given) == 0 && ::stat("/proc/self/ns/mnt", &own) == 0 &&
        (given.st_ino != own.st_ino || given.st_dev != own.st_dev) && ::setns(request.mntns, CLONE_NEWNS) != 0)
        fail(request, errno);
    if (::dup2(request.output, 1) < 0 || ::dup2(request.output, 2) < 0)
        fail(request, errno);
    ChildReport report;
    const int uapi = listenForDevice(request, report);
    if (uapi == kUapiFd ? ::fcntl(uapi, F_SETFD, 0) != 0 : ::dup2(uapi, kUapiFd) < 0)
        fail(request, errno, report);
    [[maybe_unused]] const ssize_t written = ::write(request.report, &report, sizeof report);
    ::execve(request.program.c_str(), request.argv.data(), request.envp.data());
    fail(request, errno, report);
}

// A death signal fires when the thread that forked the child ends, not the
// process: the callers' threads come and go (a connect's worker, a thread
// sent into a namespace), so every device is forked from this one thread,
// which lives until the process ends.
class Spawner {
public:
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    pid_t spawn(SpawnRequest& request)
    {
        auto result = request.started.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push(&request);
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    Spawner()
    {
        std::thread([this] {
            leaveCallersNamespaces();
            serve();
        }).detach();
    }

    // The thread is made by whichever caller came first, maybe one sent into
    // a namespace of a test's own: back in the process's own namespaces, it
    // keeps none of them alive. Each child moves to its caller's itself.
    static void leaveCallersNamespaces()
    {
        struct stat mine {
        }, process{};
        int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (net >= 0 && ::stat("/proc/thread-self/ns/net", &mine) == 0 && ::fstat(net, &process) == 0 &&
            mine.st_ino != process.st_ino) {
            ::setns(net, CLONE_NEWNET);
        }
        if (net >= 0)
            ::close(net);
        int mnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (mnt >= 0 && ::stat("/proc/thread-self/ns/mnt", &mine) == 0 && ::fstat(mnt, &process) == 0 &&
            mine.st_ino != process.st_ino && ::unshare(CLONE_FS) == 0) {
            ::setns(mnt, CLONE_NEWNS);
        }
        if (mnt >= 0)
            ::close(mnt);
    }

    void serve()
    {
        for (;;) {
            SpawnRequest* request = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                request = m_queue.front();
                m_queue.pop();
            }
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0)
                runChild(*request, parent);
            request->started.set_value(pid);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::queue<SpawnRequest*> m_queue;
};

// The program's path on the PATH, as posix_spawnp would find it.
std::string onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// As the kernel takes interface names: wireguard-go's name is also its
// socket's file name, made before the kernel sees it.
bool interfaceName(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string socketPath(const std::string& name)
{
    return std::string(kSocketFolder) + "/" + name + ".sock";
}

// A descriptor numbered above the control socket's, so that the child's
// handing that over leaves it open.
int above(int fd, int lowest)
{
    if (fd < 0 || fd >= lowest)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    ::close(fd);
    return moved;
}

// What the child reported until it ran wireguard-go or ended: the last
// report, none when it ended before saying anything.
std::optional<ChildReport> readReport(int fd)
{
    std::optional<ChildReport> last;
    ChildReport report;
    size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd, reinterpret_cast<char*>(&report) + have, sizeof report - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return last;
        have += static_cast<size_t>(got);
        if (have == sizeof report) {
            last = report;
            have = 0;
        }
    }
}

// Whether the device answers a UAPI request on its control socket before
// it ends: the connection waits in the socket's queue until wireguard-go
// takes it, and is cut if it ends first.
bool answers(const std::string& path, int pidfd)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    static constexpr char kAsk[] = "get=1\n\n";
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kAsk - 1)) {
        std::string reply;
        char buffer[4096];
        while (reply.find("\n\n") == std::string::npos) {
            pollfd waits[] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (waits[0].revents == 0)
                break;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(got));
        }
        answered = reply.find("\n\n") != std::string::npos;
    }
    ::close(fd);
    return answered;
}

} // namespace

WireGuardDevice::~WireGuardDevice()
{
    stop();
}

std::string WireGuardDevice::start(const std::string& name, bool verbose, LineHandler lines)
{
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "/dev/net/tun is not available";
    if (!interfaceName(name))
        return "\"" + name + "\" is not an interface name";
    // Its own settings only: a handed-down descriptor number would be another's.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LOG_LEVEL=") && !entry.starts_with("WG_UAPI_FD=") && !entry.starts_with("WG_TUN_FD=") &&
            !entry.starts_with("WG_PROCESS_FOREGROUND="))
            env.emplace_back(entry);
    }
    env.emplace_back(verbose ? "LOG_LEVEL=verbose" : "LOG_LEVEL=error");
    env.emplace_back("WG_UAPI_FD=" + std::to_string(kUapiFd));
    std::string program = "wireguard-go", foreground = "-f", device = name;
    SpawnRequest request;
    request.program = onPath(program);
    if (request.program.empty())
        return "wireguard-go could not be started: " + std::string(std::strerror(ENOENT));
    int output[2], report[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(output[0]);
        ::close(output[1]);
        return std::string("pipe: ") + std::strerror(error);
    }
    report[1] = above(report[1], kUapiFd + 1);
    for (auto& e : env)
        request.envp.push_back(e.data());
    request.envp.push_back(nullptr);
    request.argv = {program.data(), foreground.data(), device.data(), nullptr};
    request.output = output[1];
    request.report = report[1];
    request.address.sun_family = AF_UNIX;
    const std::string path = socketPath(name);
    std::strncpy(request.address.sun_path, path.c_str(), sizeof request.address.sun_path - 1);
    request.netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    request.mntns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const int spawnError = report[1] < 0 ? EMFILE : errno;
    const bool ready = request.netns >= 0 && request.mntns >= 0 && report[1] >= 0;
    m_pid = ready ? Spawner::instance().spawn(request) : -1;
    for (int fd : {request.netns, request.mntns, output[1], report[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_pid < 0) {
        ::close(output[0]);
        ::close(report[0]);
        m_pid = -1;
        return std::string("wireguard-go could not be started: ") + std::strerror(ready ? EAGAIN : spawnError);
    }
    m_output = output[0];
    m_reader = std::thread([this, lines = std::move(lines)] {
        std::string pending;
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_output, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                if (lines)
                    lines(pending.substr(0, end));
            }
        }
    });
    const std::optional<ChildReport> child = readReport(report[0]);
    ::close(report[0]);
    if (child && child->inode != 0) {
        m_socket = path;
        m_socketDevice = child->device;
        m_socketInode = child->inode;
    }
    if (!child || child->error != 0) {
        stop();
        if (child && child->error == EADDRINUSE)
            return "another device listens on " + path;
        if (child)
            return "wireguard-go could not be started: " + std::string(std::strerror(child->error));
        return "wireguard-go ended before its control socket listened";
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    const bool answered = pidfd >= 0 && answers(path, pidfd);
    if (pidfd >= 0)
        ::close(pidfd);
    if (!answered) {
        stop();
        return "wireguard-go ended before its control socket listened";
    }
    return {};
}

bool WireGuardDevice::end(pid_t pid, const std::string& start)
{
    if (pid <= 0 || !ProcessLauncher::isRunning(static_cast<uint32_t>(pid), start))
        return true;
    Process process = Process::open(static_cast<uint32_t>(pid));
    if (!process.valid() || ProcessLauncher::startTime(static_cast<uint32_t>(pid)) != start)
        return true;
    // wireguard-go removes its interface and socket when told to end.
    ::kill(pid, SIGTERM);
    if (process.wait(5000) == Process::kWaitObject0)
        return true;
    ::kill(pid, SIGKILL);
    return process.wait(5000) == Process::kWaitObject0;
}

void WireGuardDevice::requestStop()
{
    if (m_pid > 0 && !m_stopRequested) {
        ::kill(m_pid, SIGTERM);
        m_stopRequested = true;
    }
}

void WireGuardDevice::stop()
{
    if (m_pid > 0) {
        requestStop();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_stopRequested = false;
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_output >= 0) {
        ::close(m_output);
        m_output = -1;
    }
    // wireguard-go removes its socket when it ends in order; one that never
    // took it, or was killed, leaves it. Another device's is left alone.
    struct stat file {
    };
    if (!m_socket.empty() && ::lstat(m_socket.c_str(), &file) == 0 && file.st_dev == m_socketDevice &&
        file.st_ino == m_socketInode)
        ::unlink(m_socket.c_str());
    m_socket.clear();
}

std::string WireGuardDevice::uapi(const std::string& name, const std::string& request)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(name);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string message = request + "\n";
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
            char buffer[4096];
            // The reply ends with a blank line.
            while (reply.find("\n\n") == std::string::npos) {
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                reply.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    ::close(fd);
    return reply;
}

} // namespace kyv::platform
